#ifndef KIV_AGENTUI_SECRET_H_
#define KIV_AGENTUI_SECRET_H_

#include <string>

namespace kiv::agentui {

// Overwrites the bytes of a text that held a secret (a relay group's agent
// string) with zeros, then empties it, so that the freed memory keeps no
// copy.
void Wipe(std::string& text);

// The same for a malloc'ed C string, which it then frees; null is fine.
void FreeWiped(char* text);

}  // namespace kiv::agentui

#endif  // KIV_AGENTUI_SECRET_H_
