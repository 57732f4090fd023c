// Small transport problems of the solver tests, and the marginal error of a
// plan added up on the host, independently of the code under test.
#pragma once

#include <cmath>
#include <cstddef>
#include <random>
#include <vector>

namespace quelm::test_support {

struct Problem {
  int n = 0, m = 0;
  double reg = 0.1;
  std::vector<double> M, a, b;
};

// Weights of `floor` plus a uniform draw from [0, 1), a's first, each side
// then normalised.
inline void draw_weights(Problem& p, std::mt19937_64& rng, double floor) {
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  double sa = 0, sb = 0;
  for (double& w : p.a) sa += (w = floor + unit(rng));
  for (double& w : p.b) sb += (w = floor + unit(rng));
  for (double& w : p.a) w /= sa;
  for (double& w : p.b) w /= sb;
}

// Uniform costs in [0, 1) and weights in [0.5, 1.5), each side normalised.
inline Problem random_problem(int n, int m, unsigned seed, double reg) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  Problem p{
      n, m, reg, std::vector<double>(static_cast<std::size_t>(n) * m), std::vector<double>(n), std::vector<double>(m)};
  for (double& c : p.M) c = unit(rng);
  draw_weights(p, rng, 0.5);
  return p;
}

// Euclidean norm of the row sums minus a and the column sums minus b.
inline double marginal_error(const Problem& p, const std::vector<double>& P) {
  double squares = 0.0;
  for (int i = 0; i < p.n; ++i) {
    double s = 0.0;
    for (int j = 0; j < p.m; ++j) s += P[i * p.m + j];
    squares += (s - p.a[i]) * (s - p.a[i]);
  }
  for (int j = 0; j < p.m; ++j) {
    double s = 0.0;
    for (int i = 0; i < p.n; ++i) s += P[i * p.m + j];
    squares += (s - p.b[j]) * (s - p.b[j]);
  }
  return std::sqrt(squares);
}

}  // namespace quelm::test_support
