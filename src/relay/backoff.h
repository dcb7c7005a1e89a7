#ifndef KIV_RELAY_BACKOFF_H_
#define KIV_RELAY_BACKOFF_H_

#include <functional>
#include <optional>

#include "base/wait.h"

namespace kiv::relay {

// The waits between failed relay logins: 1 s doubled with each failure in a
// row, at most 30 s, times a random factor from 0.5 up to 1.5; the tenth
// failure in a row exhausts it. A login that lived 60 s or more starts the
// count anew. One thread uses it.
class Backoff {
 public:
  // factor replaces the random factor (tests); absent, it is drawn uniformly
  // from [0.5, 1.5) with 53-bit resolution from the cryptographic source.
  explicit Backoff(std::function<double()> factor = nullptr) : factor_(std::move(factor)) {}

  // The wait after a failure of a login that lived that long, or none when
  // the back-off is exhausted.
  std::optional<base::Duration> Next(base::Duration lived);

  // Clears the count of failures in a row.
  void Reset() { count_ = 0; }

  int Count() const { return count_; }

 private:
  double Factor() const;

  int count_ = 0;
  std::function<double()> factor_;
};

}  // namespace kiv::relay

#endif  // KIV_RELAY_BACKOFF_H_
