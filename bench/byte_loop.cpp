// The reference a user might write first: one byte at a time through the standard streams.
// The benchmark times it beside lodrin; it is not part of the tool.
#include <fstream>
#include <iostream>

int main(int argc, char* argv[]) {
  if (argc < 3) {
    std::cerr << "usage: byte_loop <Filename> <Serial device>\n";
    return 1;
  }
  std::ofstream device(argv[2], std::ios::binary);
  std::ifstream input(argv[1], std::ios::binary);
  device.put('\xff');
  char byte = 0;
  while (input.get(byte)) {
    device.put(byte);
    if (byte == '\xff') device.put(byte);
  }
  device.put('\xff');
  device.put('#');
  device.close();
  return device ? 0 : 2;
}
