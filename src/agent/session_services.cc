/*
 * Links one session to the shared post-it, decides whether its viewer may write and under what
 * name, picks a helper's display name, and stores the overlay's screen. startPostit builds the
 * link, has the book signal changed_ on each change, starts a thread running watch and sends the
 * first state. watch then sends a state on each signal until the session's context ends or close
 * sets closed_. The control reader's edits go through postitApply, and the answer goes out as a
 * state with mu_ held, so states leave one at a time. postitRefusal decides both whether an edit
 * is refused and the Writable flag of each state.
 */
#include "agent/session_services.h"

#include <limits>
#include <utility>

#include "base/gofmt.h"
#include "base/log.h"
#include "base/utf8.h"
#include "overlay/service.h"
#include "proto/sync.h"
#include "relay/ai_grant.h"
#include "transport/relay_probe.h"

namespace kiv::agent {

namespace {

// Counted in characters (runes), not bytes; assistName cuts longer names to this many and adds
// "…".
constexpr size_t kMaxHelperName = 32;

}  // namespace

sessionPostit::sessionPostit(std::shared_ptr<postit::Book> book, transport::Session& session)
    : book_(std::move(book)),
      session_(session),
      changed_(std::make_shared<base::Signal>()),
      stop_([] {}) {}

sessionPostit::~sessionPostit() { close(); }

base::Error sessionPostit::sendLocked(const std::optional<proto::PostitState>& answer) {
  // Without a book the state starts empty and Writable stays false.
  proto::PostitState state = book_ ? book_->Note().State() : proto::PostitState{};
  // Remembered so refresh can tell whether the right to write changed since the last state sent.
  writable_ = book_ && postitRefusal(session_).empty();
  state.Writable = writable_;
  // Only reply, error and stale come from the answer; the note itself is always read from the book
  // at send time.
  if (answer) {
    state.Reply = answer->Reply;
    state.Error = answer->Error;
    state.Stale = answer->Stale;
  }
  return session_.Control->Send(state);
}

base::Error sessionPostit::send(const std::optional<proto::PostitState>& answer) {
  std::lock_guard lock(mu_);
  return sendLocked(answer);
}

base::Error sessionPostit::refresh() {
  if (!book_) return {};
  std::lock_guard lock(mu_);
  // Checked under the same lock as the send, so the comparison and the state that follows agree.
  const bool writable = postitRefusal(session_).empty();
  if (writable == writable_) return {};
  return sendLocked(std::nullopt);
}

base::Error sessionPostit::edit(const proto::PostitEdit& edit) {
  return send(postitApply(book_.get(), session_, edit, std::chrono::system_clock::now()));
}

void sessionPostit::watch() {
  for (;;) {
    // Wait gives the index of the first ready source: 0 is a book change. A session end, close, or
    // a failed send ends the loop.
    const size_t ready = base::Wait(*changed_, session_.Context.Done(), closed_);
    if (ready != 0 || send(std::nullopt)) return;
  }
}

void sessionPostit::close() {
  stop_();
  // Reset so a second close, including the destructor's, removes nothing twice.
  stop_ = [] {};
  closed_.Set();
  // closed_ is set before the join so watch wakes and the join cannot hang.
  if (watching_.joinable()) watching_.join();
}

base::Result<std::unique_ptr<sessionPostit>> startPostit(std::shared_ptr<postit::Book> book,
                                                         transport::Session& session) {
  // Made before the book check, so a bookless session still gets a link whose edits are refused.
  auto link = std::make_unique<sessionPostit>(book, session);
  if (!book) return link;
  // The watcher captures only the shared signal, never the link, so a late call after removal
  // still reaches live memory.
  link->stop_ = book->Watch([changed = link->changed_](const postit::Note&) { changed->Notify(); });
  link->watching_ = std::thread([raw = link.get()] { raw->watch(); });
  // On a failed first send, close removes the watcher and joins the thread before the link is
  // destroyed with the error.
  if (base::Error err = link->send(std::nullopt)) {
    link->close();
    return err;
  }
  return link;
}

std::string postitRefusal(const transport::Session& session) {
  // With an AI grant only the grant decides; view-only is not checked.
  if (session.AI) {
    if (!session.AI->Allows(relay::AIGrant::Assist)) {
      return "This AI account does not have Assist access.";
    }
    return "";
  }
  if (session.ViewOnly()) return "View only: writing on the post-it needs control of this computer.";
  return "";
}

namespace {

// A name trimmed and, when it reads like an e-mail address whose local part
// has no blank, cut to that local part.
std::string localPart(std::string_view name) {
  const std::string_view trimmed = base::utf8::TrimSpace(name);
  const size_t at = trimmed.find('@');
  // "a@b" gives "a"; "@b" stays whole because the "@" is first, and "Ann Lee@b" stays whole
  // because of the blank.
  if (at != std::string_view::npos && at > 0 && trimmed.substr(0, at).find(' ') == trimmed.npos) {
    return std::string(trimmed.substr(0, at));
  }
  return std::string(trimmed);
}

}  // namespace

std::string postitWho(const transport::Session& session) {
  if (session.AI) return session.AI->Name + " (AI) for " + session.AI->ParentName;
  // The user name is tried before the e-mail; the first one that is not blank after trimming and
  // cutting wins.
  for (const std::string& name : {session.ClientHello.Username, session.ViewerEmail}) {
    if (std::string who = localPart(name); !who.empty()) return who;
  }
  if (std::string_view host = base::utf8::TrimSpace(session.ClientHello.Hostname); !host.empty()) {
    return std::string(host);
  }
  return "Technician";
}

proto::PostitState postitApply(postit::Book* book, const transport::Session& session,
                               const proto::PostitEdit& edit,
                               std::chrono::system_clock::time_point now) {
  proto::PostitState answer;
  answer.Reply = edit.ID;
  const std::string who = postitWho(session);
  std::string refusal = postitRefusal(session);
  // A rights refusal wins over the missing-book one.
  if (refusal.empty() && !book) refusal = "This computer has no post-it.";
  if (!refusal.empty()) {
    base::Logf("[POSTIT] {} by {} refused: {}", edit.Op, base::gofmt::Quote(who), refusal);
    answer.Error = refusal;
    return answer;
  }
  base::Error err;
  if (edit.Op == "show") {
    err = book->SetShown(edit.Shown);
  } else if (edit.Op == "append") {
    err = book->Append(edit.Text, who, true, now).second;
  } else if (edit.Op == "set") {
    err = book->Set(edit.Base, edit.Text, who, true, now).second;
  } else {
    err = base::Error("invalid post-it edit");
  }
  if (!err) {
    base::Logf("[POSTIT] {} by {} session={}", edit.Op, base::gofmt::Quote(who),
               base::gofmt::Hex(session.ID));
    // A successful answer carries only Reply.
    return answer;
  }
  answer.Error = err.Text();
  // ErrChanged marks the answer stale; it and the too-long and full errors keep their own text,
  // and any other error is logged and shown to the viewer as a generic message.
  if (err.Is(postit::ErrChanged())) {
    answer.Stale = true;
  } else if (!err.Is(postit::ErrTooLong()) && !err.Is(postit::ErrFull())) {
    base::Logf("[POSTIT] {} by {} not saved: {}", edit.Op, base::gofmt::Quote(who), err);
    answer.Error = "The post-it could not be saved on this computer.";
  }
  return answer;
}

std::string assistName(const std::string& name, const proto::Hello& hello) {
  std::string chosen(base::utf8::TrimSpace(name));
  if (chosen.empty()) chosen = base::utf8::TrimSpace(hello.Username);
  if (chosen.empty()) chosen = base::utf8::TrimSpace(hello.Hostname);
  if (chosen.empty()) chosen = "Helper";
  // RuneCount makes 32 two-byte "é" exactly the limit: kept whole, while one more character is
  // cut.
  if (base::utf8::RuneCount(chosen) <= kMaxHelperName) return chosen;
  return std::string(base::utf8::CutRunes(chosen, kMaxHelperName)) + "…";
}

void SetScreen(uint32_t id, const rect& area, double scale) {
  // Converted field by field to the overlay's min/max points.
  overlay::SetScreen(id, overlay::Rect{{area.MinX, area.MinY}, {area.MaxX, area.MaxY}}, scale);
}

overlayScreen CurrentScreen() {
  const overlay::shownScreen s = overlay::LastScreen();
  return overlayScreen{s.display, rect{s.rect.Min.X, s.rect.Min.Y, s.rect.Max.X, s.rect.Max.Y},
                       s.scale};
}

}  // namespace kiv::agent
