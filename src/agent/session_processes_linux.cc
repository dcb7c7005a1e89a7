#include <dirent.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "agent/session_processes.h"

namespace kiv::agent {
namespace {

// Reads /proc/PID/stat: "pid (comm) state ppid pgrp session ...". The command
// name may hold blanks and parentheses, so the fields are counted from the
// last closing parenthesis.
bool readStat(pid_t pid, listedProcess* out) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return false;
  std::size_t close = line.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream fields(line.substr(close + 1));
  char state = 0;
  long ppid = 0, group = 0, session = 0;
  if (!(fields >> state >> ppid >> group >> session)) return false;
  out->pid = pid;
  out->group = static_cast<pid_t>(group);
  out->session = static_cast<pid_t>(session);
  out->ended = state == 'Z' || state == 'X';
  return true;
}

}  // namespace

std::vector<listedProcess> listProcesses() {
  std::vector<listedProcess> list;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return list;
  while (dirent* entry = readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || pid <= 0) continue;
    listedProcess p;
    if (readStat(static_cast<pid_t>(pid), &p)) list.push_back(p);
  }
  closedir(proc);
  return list;
}

}  // namespace kiv::agent
