#include <cstdio>

#include "agent/usage.h"

int main() {
  std::fputs(kiv::agent::UsageText().c_str(), stderr);
  return 0;
}
