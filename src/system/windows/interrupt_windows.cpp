// The Windows layer's interrupts: what Ctrl-C does before the default handler ends the
// process, which is to write the text set for it and to empty the COM port's queue.
#include "system/interrupt_internal.h"
#include "system/interrupt.h"
#include "system/windows/windows_internal.h"

namespace lodrin {
namespace {

// A COM port whose queue an interrupt throws away, or none.
HANDLE volatile interrupt_discards = INVALID_HANDLE_VALUE;

BOOL WINAPI on_console_interrupt(DWORD) {
  const InterruptText text = interrupt_text();
  if (text.length > 0) {
    DWORD count = 0;
    ::WriteFile(::GetStdHandle(STD_ERROR_HANDLE), text.data, static_cast<DWORD>(text.length), &count, nullptr);
  }
  if (interrupt_discards != INVALID_HANDLE_VALUE) ::PurgeComm(interrupt_discards, PURGE_TXABORT | PURGE_TXCLEAR);
  return FALSE;  // on to the default handler, which ends the process
}


}  // namespace

void install_interrupt_handlers() {
  static const bool installed = ::SetConsoleCtrlHandler(on_console_interrupt, TRUE) != 0;
  (void)installed;
}

void discard_on_interrupt(const Descriptor& device) {
  interrupt_discards = native(device);
  install_interrupt_handlers();
}

}  // namespace lodrin
