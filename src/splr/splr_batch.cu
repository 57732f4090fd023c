#include "splr/splr_batch.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "device/device_buffer.h"
#include "device/device_check.h"
#include "device/device_stream.h"
#include "device/nvtx_range.h"

namespace quelm {
namespace {

// Problems solved at once, each by a host thread on a stream of its own: on
// a GPU one problem's kernels fill the device while another waits on its
// host-side analysis or line-search decision; few enough that the working
// memory of that many solves stays small.
constexpr int kConcurrentProblems = 4;

// Thrown inside the workers once the batch is abandoned (an interrupt, or
// another problem's failure).
struct Abandoned {};

// One problem's dual vector (alpha then beta), as solve_splr takes and
// gives it, from and to the batch's separate alpha and beta arrays: host
// memory, or device memory when on_device, copied in `stream`'s order.
class DualStaging {
 public:
  DualStaging(int n, int m, bool on_device, cudaStream_t stream)
      : n_(static_cast<std::size_t>(n)),
        m_(static_cast<std::size_t>(m)),
        on_device_(on_device),
        stream_(stream),
        host_(on_device ? 0 : n_ + m_),
        device_(on_device ? n_ + m_ : 0, stream) {}

  double* data() { return on_device_ ? device_.data() : host_.data(); }

  void gather(const double* alpha, const double* beta) {
    copy(data(), alpha, n_);
    copy(data() + n_, beta, m_);
  }

  void scatter(double* alpha, double* beta) {
    if (alpha != nullptr) copy(alpha, data(), n_);
    if (beta != nullptr) copy(beta, data() + n_, m_);
  }

 private:
  void copy(double* to, const double* from, std::size_t count) {
    if (on_device_) {
      CUDA_CHECK(cudaMemcpyAsync(to, from, count * sizeof(double), cudaMemcpyDeviceToDevice, stream_));
    } else {
      std::copy_n(from, count, to);
    }
  }

  std::size_t n_;
  std::size_t m_;
  bool on_device_;
  cudaStream_t stream_;
  std::vector<double> host_;
  DeviceBuffer<double> device_;
};

// The workers' progress lines, reported by the calling thread, which alone
// calls the caller's hooks (solve_control.h), and the workers' end.
class ProgressRelay {
 public:
  void post(int problem, const SolveProgress& line) {
    const std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back({problem, line});
    posted_.notify_one();
  }

  void finished() {
    const std::lock_guard<std::mutex> lock(mutex_);
    ++finished_;
    posted_.notify_one();
  }

  // Reports the posted lines and polls for an interrupt, about every 50 ms
  // of waiting, until `workers` have finished. Throws what the hooks throw.
  void serve(const BatchSolveControl& control, int workers) {
    for (;;) {
      std::vector<std::pair<int, SolveProgress>> lines;
      bool done = false;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        posted_.wait_for(lock, std::chrono::milliseconds(50), [&] { return !lines_.empty() || finished_ == workers; });
        lines.swap(lines_);
        done = finished_ == workers;
      }
      for (const auto& [problem, line] : lines) control.report(problem, line);
      if (done) return;
      control.poll();
    }
  }

 private:
  std::mutex mutex_;
  std::condition_variable posted_;
  std::vector<std::pair<int, SolveProgress>> lines_;
  int finished_ = 0;
};

}  // namespace

std::vector<SolveOutcome> solve_splr_batch(const double* M, const double* a, const double* b, int batch, int n, int m,
                                           double reg, const SplrSolveOptions& options,
                                           const BatchSolveControl& control, const double* x0_alpha,
                                           const double* x0_beta, double* alpha, double* beta, double* P,
                                           bool on_device) {
  NvtxRange range("solve_splr_batch");
  if (batch < 1) throw std::invalid_argument("solve_splr_batch: the batch must hold at least one problem");
  const std::size_t rows = static_cast<std::size_t>(n);
  const std::size_t cols = static_cast<std::size_t>(m);
  int device = 0;
  CUDA_CHECK(cudaGetDevice(&device));
  std::vector<SolveOutcome> outcomes(static_cast<std::size_t>(batch));
  std::atomic<int> next{0};
  std::atomic<bool> abandoned{false};
  std::mutex failure_mutex;
  std::exception_ptr failure;
  ProgressRelay relay;

  const auto solve_problems = [&] {
    try {
      CUDA_CHECK(cudaSetDevice(device));
      const DeviceStream stream(cudaStreamNonBlocking);
      DualStaging start(n, m, on_device, stream.get());
      DualStaging dual(n, m, on_device, stream.get());
      for (int p = next++; p < batch && !abandoned; p = next++) {
        const std::size_t index = static_cast<std::size_t>(p);
        if (x0_alpha != nullptr) start.gather(x0_alpha + index * rows, x0_beta + index * cols);
        SolveControl problem_control;
        problem_control.check_interrupt = [&abandoned] {
          if (abandoned) throw Abandoned{};
        };
        problem_control.progress = [&relay, p](const SolveProgress& line) { relay.post(p, line); };
        outcomes[index] =
            solve_splr_on_stream(M + index * rows * cols, a + index * rows, b + index * cols, n, m, reg, options,
                                 problem_control, x0_alpha != nullptr ? start.data() : nullptr, dual.data(),
                                 P == nullptr ? nullptr : P + index * rows * cols, on_device, stream.get());
        dual.scatter(alpha == nullptr ? nullptr : alpha + index * rows,
                     beta == nullptr ? nullptr : beta + index * cols);
      }
      CUDA_CHECK(cudaStreamSynchronize(stream.get()));
    } catch (const Abandoned&) {
    } catch (...) {
      const std::lock_guard<std::mutex> lock(failure_mutex);
      if (!failure) failure = std::current_exception();
      abandoned = true;
    }
    relay.finished();
  };

  const int workers = std::min(batch, kConcurrentProblems);
  std::vector<std::thread> threads;
  threads.reserve(static_cast<std::size_t>(workers));
  const auto join = [&threads] {
    for (std::thread& thread : threads) thread.join();
  };
  try {
    for (int w = 0; w < workers; ++w) threads.emplace_back(solve_problems);
    relay.serve(control, workers);
  } catch (...) {
    abandoned = true;
    // The workers see the flag at their next poll and release what they hold.
    relay.serve(BatchSolveControl{}, static_cast<int>(threads.size()));
    join();
    throw;
  }
  join();
  if (failure) std::rethrow_exception(failure);
  return outcomes;
}

}  // namespace quelm
