#include "agentui/secret.h"

#include <string.h>

#include <cstdlib>

namespace kiv::agentui {

void Wipe(std::string& text) {
  // explicit_bzero is not optimised away although the bytes die next.
  explicit_bzero(text.data(), text.size());
  text.clear();
}

void FreeWiped(char* text) {
  if (text == nullptr) return;
  explicit_bzero(text, strlen(text));
  std::free(text);
}

}  // namespace kiv::agentui
