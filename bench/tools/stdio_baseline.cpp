// Baseline of the stdio cold-start benchmark: a C++ program that links only
// the C++ runtime, reads one request line and answers it with a fixed
// initialize reply of the same shape as the studio's.
#include <iostream>
#include <string>

int main() {
  std::string line;
  if (!std::getline(std::cin, line)) return 0;
  std::cout << R"({"jsonrpc":"2.0","id":0,"result":{"protocolVersion":"2025-06-18",)"
               R"("capabilities":{"tools":{"listChanged":false}},)"
               R"("serverInfo":{"name":"velqor-cad","title":"VELQOR CAD","version":"0.1.39"}}})"
            << std::endl;
  return 0;
}
