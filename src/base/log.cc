#include "base/log.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "base/files.h"

namespace kiv::base {
namespace {

// Where lines go: a capture, nowhere, or a descriptor the log may own.
struct Output {
  LogCapture* capture = nullptr;
  bool discard = false;
  int fd = STDERR_FILENO;
  bool ownsFd = false;
};

struct Logger {
  std::mutex mu;
  Output out;
  // The outputs that live captures replaced, newest last.
  std::vector<std::pair<const LogCapture*, Output>> saved;
};

// Never destroyed, so threads still logging while the process exits find it.
Logger& TheLogger() {
  static Logger* logger = new Logger;
  return *logger;
}

void Release(const Output& out) {
  if (out.ownsFd) ::close(out.fd);
}

// Replaces the current output; the caller holds the logger's lock.
void SwitchLocked(Logger& logger, Output next) {
  Release(logger.out);
  logger.out = next;
}

std::string Timestamp() {
  const auto now = std::chrono::system_clock::now();
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  const time_t seconds = static_cast<time_t>(micros / 1000000);
  struct tm local {};
  localtime_r(&seconds, &local);
  return fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d}.{:06d} ", local.tm_year + 1900,
                     local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                     micros % 1000000);
}

// One write for the line; the loop only continues what the kernel cut short.
void WriteLine(int fd, std::string_view line) {
  while (!line.empty()) {
    const ssize_t n = ::write(fd, line.data(), line.size());
    if (n >= 0) {
      line.remove_prefix(static_cast<size_t>(n));
    } else if (errno == EAGAIN) {
      struct pollfd p = {fd, POLLOUT, 0};
      ::poll(&p, 1, -1);
    } else if (errno != EINTR) {
      return;
    }
  }
}

// text without its final line feed, each line feed inside it (the texts of
// a joined error) turned into "; ", so that every line of the log starts
// with its date.
std::string OneLine(std::string_view text) {
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  std::string body;
  body.reserve(text.size());
  for (char c : text) {
    if (c == '\n') {
      body += "; ";
    } else {
      body += c;
    }
  }
  return body;
}

}  // namespace

void Log(std::string_view text) {
  const std::string body = OneLine(text);
  std::string line = Timestamp();
  line += body;
  line += '\n';
  Logger& logger = TheLogger();
  std::lock_guard lock(logger.mu);
  const Output& out = logger.out;
  if (out.capture != nullptr) {
    out.capture->Add(body);
  } else if (!out.discard) {
    WriteLine(out.fd, line);
  }
}

void SetLogFd(int fd) {
  Logger& logger = TheLogger();
  std::lock_guard lock(logger.mu);
  SwitchLocked(logger, Output{.fd = fd});
}

Error SetLogFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return PathError("open", path, errno);
  Logger& logger = TheLogger();
  std::lock_guard lock(logger.mu);
  SwitchLocked(logger, Output{.fd = fd, .ownsFd = true});
  return {};
}

void SetLogDiscard() {
  Logger& logger = TheLogger();
  std::lock_guard lock(logger.mu);
  SwitchLocked(logger, Output{.discard = true});
}

LogCapture::LogCapture() {
  Logger& logger = TheLogger();
  std::lock_guard lock(logger.mu);
  logger.saved.emplace_back(this, logger.out);
  logger.out = Output{.capture = this};
}

LogCapture::~LogCapture() {
  Logger& logger = TheLogger();
  std::lock_guard lock(logger.mu);
  auto mine = std::find_if(logger.saved.begin(), logger.saved.end(),
                           [this](const auto& entry) { return entry.first == this; });
  const Output previous = mine->second;
  logger.saved.erase(mine);
  // A capture that ends out of order hands what it replaced to whoever would
  // have come back to it.
  for (auto& entry : logger.saved) {
    if (entry.second.capture == this) {
      entry.second = previous;
      return;
    }
  }
  if (logger.out.capture == this) {
    logger.out = previous;
  } else {
    Release(previous);
  }
}

std::vector<std::string> LogCapture::Lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

bool LogCapture::WaitFor(std::string_view part, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return added_.wait_for(lock, timeout, [&] { return HasLocked(part); });
}

void LogCapture::Add(std::string text) {
  {
    std::lock_guard lock(mu_);
    lines_.push_back(std::move(text));
  }
  added_.notify_all();
}

bool LogCapture::HasLocked(std::string_view part) const {
  return std::any_of(lines_.begin(), lines_.end(),
                     [&](const std::string& line) { return line.find(part) != std::string::npos; });
}

}  // namespace kiv::base
