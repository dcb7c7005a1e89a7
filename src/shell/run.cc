#include "shell/run.h"

#include <atomic>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/queue.h"
#include "base/signal.h"
#include "proto/message.h"
#include "shell/input_queue.h"
#include "shell/process.h"

namespace kiv::shell {
namespace {

constexpr size_t kOutputBuffer = 32768;
constexpr const char* kTimedOutReason = "The script ran past its time limit and was stopped.";

// The state the session's tasks share; callbacks that may outlive Run hold
// it by shared pointer.
struct shared {
  std::shared_ptr<Process> process;
  std::atomic<bool> closedByViewer{false};
  std::atomic<bool> timedOut{false};
};

// One session from its first message to its end.
class session {
 public:
  session(std::shared_ptr<transport::Session> s, std::string directory, const RunOptions& options)
      : s_(std::move(s)), directory_(std::move(directory)), options_(options) {}

  base::Error run() {
    if (s_->ClientHello.Kind != proto::SessionKind::Shell) {
      return base::Error("not a shell session");
    }
    KIV_RETURN_IF_ERROR(s_->Control->Conn->SetReadDeadline(net::After(options_.readTimeout)));
    KIV_ASSIGN_OR_RETURN(proto::Message first, s_->Control->Read());
    start_ = first.As<proto::ShellStart>() ? std::optional(*first.As<proto::ShellStart>())
                                           : std::nullopt;
    const proto::ShellExec* exec = first.As<proto::ShellExec>();
    const proto::ScriptExec* script = first.As<proto::ScriptExec>();
    if (!start_ && !(s_->AI && (exec || script))) return base::Error("invalid shell start");
    KIV_ASSIGN_OR_RETURN(resolvedShell shell, resolveShell());
    // A script starts only once its transcript exists: refusals come first,
    // as they change nothing.
    if (script) KIV_RETURN_IF_ERROR(checkScript(*script));
    base::Error err = prepare(shell, exec, script);
    if (err) return abandon(err);
    return finishing(serve());
  }

 private:
  void armLimit(uint32_t seconds) {
    limit_ = options_.clock->AfterFunc(std::chrono::seconds(seconds), [state = state_] {
      state->timedOut = true;
      state->process->Kill();
    });
  }

  // Steps up to the child's start: transcript, ShellReady, identity line,
  // then the child.
  base::Error prepare(const resolvedShell& shell, const proto::ShellExec* exec,
                      const proto::ScriptExec* script) {
    std::string identity =
        script ? "script " + script->Name + " (" + script->Context + ")" : shell.identity;
    std::string program = script ? kScriptShell : shell.path;
    Header header =
        NewHeader(s_->ViewerFingerprint, program, shell.user, s_->ClientHello, s_->ID);
    header.IdentityLine = identity;
    base::Result<std::unique_ptr<Transcript>> opened =
        OpenTranscript(directory_, header, options_.transcriptLimit);
    if (!opened.ok()) return base::Error::Wrap(opened.error(), "cannot create shell transcript");
    transcript_ = std::move(*opened);
    KIV_RETURN_IF_ERROR(s_->Video->Send(proto::ShellReady{program, shell.user}));
    if (start_) {
      KIV_RETURN_IF_ERROR(
          s_->Video->Send(proto::ShellOutput{proto::Bytes::Copy(identity + "\r\n")}));
    }
    KIV_RETURN_IF_ERROR(s_->Context.Err());
    if (start_) {
      KIV_ASSIGN_OR_RETURN(state_->process, Start(shell.path, start_->Columns, start_->Rows));
    } else if (exec) {
      KIV_ASSIGN_OR_RETURN(state_->process, startDetached(shell.path, {"-c", exec->Command}, ""));
    } else {
      KIV_ASSIGN_OR_RETURN(state_->process, startScript(*script));
      armLimit(script->MaxSeconds);
    }
    return {};
  }

  // An early return before the child runs: the transcript is closed.
  base::Error abandon(base::Error err) {
    if (!transcript_) return err;
    return base::Error::Join({err, transcript_->Close()});
  }

  base::Error finishing(base::Error err) {
    return base::Error::Join({err, transcript_->Close()});
  }

  // Steps 11 to 14: the tasks, the output loop and the end.
  base::Error serve() {
    auto [ctx, cancel] = base::WithCancel(s_->Context);
    ctx_ = ctx;
    cancel_ = cancel;
    base::StopFunc stopCallback =
        base::AfterFunc(ctx, [state = state_, s = s_] {
          state->process->Kill();
          s->Close();
        });
    std::thread waiter([this] { waitExit(); });
    std::thread writer([this] { writeInput(); });
    std::thread reader([this] { readControl(); });
    base::Error err = outputAndEnd();
    cancel_();
    Process& p = *state_->process;
    p.Kill();
    s_->Close();
    discardOutput();
    exited_.WaitSet();
    p.Close();
    reader.join();
    writer.join();
    waiter.join();
    (void)stopCallback;
    return err;
  }

  void waitExit() {
    Process::exitState st = state_->process->Wait();
    code_ = st.code;
    waitErr_ = st.err;
    state_->process->CloseConsole();
    exited_.Set();
  }

  void fail(base::Error err) {
    if (state_->closedByViewer) return;
    failure_.TryPush(err);
    cancel_();
  }

  void writeInput() {
    for (;;) {
      std::optional<proto::Bytes> block = input_.front(ctx_);
      if (!block) return;
      if (base::Error err = state_->process->WriteInput(block->span())) {
        fail(err);
        return;
      }
      input_.pop();
    }
  }

  void readControl() {
    transport::Peer& control = *s_->Control;
    for (;;) {
      base::Error err = control.Conn->SetReadDeadline(net::After(options_.readTimeout));
      base::Result<proto::Message> msg = err ? base::Result<proto::Message>(err) : control.Read();
      if (!msg.ok()) return fail(msg.error());
      if (!handleControl(*msg)) return;
    }
  }

  // One control message; false when the reader ends.
  bool handleControl(const proto::Message& msg) {
    base::Error err;
    if (const proto::Ping* ping = msg.As<proto::Ping>()) {
      err = s_->Control->Send(proto::Pong{ping->ID, ping->SentAtMicros});
    } else if (const proto::ShellInput* in = msg.As<proto::ShellInput>()) {
      if (!start_) {
        err = base::Error("a command does not accept shell input");
      } else if (!input_.offer(in->Data)) {
        err = base::Error("shell input backlog exceeded");
      }
    } else if (const proto::ShellResize* size = msg.As<proto::ShellResize>()) {
      err = start_ ? state_->process->Resize(size->Columns, size->Rows)
                   : base::Error("a command cannot resize a shell");
    } else if (msg.As<proto::ShellClose>()) {
      state_->closedByViewer = true;
      state_->process->Kill();
      return false;
    } else {
      err = base::Error("unexpected shell control message " +
                        std::string(proto::MsgTypeName(msg.Type())));
    }
    if (err) fail(err);
    return !err;
  }

  // Step 13 and 14 on Run's task.
  base::Error outputAndEnd() {
    std::string reason;
    KIV_RETURN_IF_ERROR(pumpOutput(&reason));
    exited_.WaitSet();
    KIV_RETURN_IF_ERROR(waitErr_);
    if (std::optional<base::Error> first = failure_.TryPop()) return *first;
    KIV_RETURN_IF_ERROR(transcript_->Close());
    if (state_->closedByViewer) return {};
    if (state_->timedOut && reason.empty()) reason = kTimedOutReason;
    return s_->Video->Send(proto::ShellExit{code_, reason});
  }

  // A send error, unless the viewer closed; the first failure wins over it,
  // as the failure is what closed the channel.
  base::Error sendFailed(base::Error err) {
    if (state_->closedByViewer) return {};
    if (std::optional<base::Error> first = failure_.TryPop()) return *first;
    return err;
  }

  base::Error pumpOutput(std::string* reason) {
    Process& p = *state_->process;
    for (;;) {
      base::Result<size_t> got = p.Output().Read(buffer_);
      if (!got.ok()) return got.error().Is(base::ErrEOF()) ? base::Error() : got.error();
      Transcript::written w = transcript_->Write(std::span(buffer_.data(), *got));
      if (w.err) p.Kill();
      if (w.count > 0 && !state_->closedByViewer) {
        proto::ShellOutput out{proto::Bytes(nullptr, buffer_.data(), w.count)};
        if (base::Error err = s_->Video->Send(out)) {
          if ((err = sendFailed(err))) return err;
        }
      }
      if (w.err.Is(ErrTranscriptLimit())) {
        if (!state_->closedByViewer) {
          KIV_RETURN_IF_ERROR(
              s_->Video->Send(proto::ShellOutput{proto::Bytes::Copy(kLimitNotice)}));
        }
        discardOutput();
        *reason = ErrTranscriptLimit().Text();
        return {};
      }
      if (w.err) return w.err;
    }
  }

  void discardOutput() {
    while (state_->process->Output().Read(buffer_).ok()) {
    }
  }

  std::shared_ptr<transport::Session> s_;
  std::string directory_;
  RunOptions options_;
  std::shared_ptr<shared> state_ = std::make_shared<shared>();
  std::optional<proto::ShellStart> start_;
  std::unique_ptr<Transcript> transcript_;
  base::Timer limit_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  inputQueue input_;
  base::Queue<base::Error> failure_{1};
  base::Event exited_;
  uint32_t code_ = 0;  // written before exited_ is set
  base::Error waitErr_;
  std::vector<uint8_t> buffer_ = std::vector<uint8_t>(kOutputBuffer);
};

}  // namespace

base::Error Run(const std::shared_ptr<transport::Session>& s, const std::string& directory,
                const RunOptions& options) {
  return session(s, directory, options).run();
}

}  // namespace kiv::shell
