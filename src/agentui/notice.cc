/*
 * Passes both strings to kiv_notice_show, which copies them before returning.
 */
#include "agentui/notice.h"

#include "agentui/native.h"

namespace kiv::agentui {

void Notice(const std::string& title, const std::string& text) {
  kiv_notice_show(title.c_str(), text.c_str());
}

}  // namespace kiv::agentui
