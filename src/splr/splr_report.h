// The SPLR solver's verbose output on standard output. Every line ends with
// a newline and a flush, so that the lines interleave correctly with the
// front-end's report and with anything Python prints. Numbers use the
// stream's default format (six significant digits), booleans print as 1 or 0.
#pragma once

#include <iostream>

#include "splr/phase_timer.h"

namespace quelm::splr_report {

// U+2551, the left edge of every line inside a block.
inline constexpr const char* kBox = "\xE2\x95\x91";
inline constexpr const char* kRule = "===========================================================";

inline void iteration_line(int iter, double objfn, double gnorm) {
  std::cout << "iter = " << iter << ", objval = " << objfn << ", ||grad|| = " << gnorm << std::endl;
}

inline void search_direc_block(const PhaseTimer& timer) {
  std::cout << "[search_direc_timing]--------------------------------------" << std::endl;
  std::cout << kBox << " reorder = " << timer.lookup("reorder") << ", symfac = " << timer.lookup("symfac") << std::endl;
  std::cout << kBox << " factorize = " << timer.lookup("factorize") << ", solve = " << timer.lookup("solve")
            << std::endl;
  std::cout << kBox << " low_rank = " << timer.lookup("low_rank") << ", scaling = " << timer.lookup("scaling")
            << std::endl;
  std::cout << kRule << std::endl;
}

inline void sinkhorn_block(double objfn, double objfn_bcd, double gnorm, double gnorm_bcd, bool use_sinkhorn_iter) {
  std::cout << "[sinkhorn] ------------------------------------------------" << std::endl;
  std::cout << kBox << " objfn = " << objfn << ", objfn_bcd = " << objfn_bcd << std::endl;
  std::cout << kBox << " gnorm = " << gnorm << ", gnorm_bcd = " << gnorm_bcd << std::endl;
  std::cout << kBox << " use_sinkhorn_iter = " << use_sinkhorn_iter << std::endl;
  std::cout << kRule << std::endl;
}

// The two blocks that close every iteration at level 2 and above, and the
// empty line that separates iterations.
inline void lowrank_and_timing_blocks(double ys, double yy, bool low_rank, bool analyze, bool update,
                                      const PhaseTimer& timer) {
  std::cout << "[lowrank]--------------------------------------------------" << std::endl;
  std::cout << kBox << " ys = " << ys << ", yy = " << yy << std::endl;
  std::cout << kBox << " low_rank = " << low_rank << ", analyze = " << analyze << ", update = " << update << std::endl;
  std::cout << kRule << std::endl;
  std::cout << "[timing]---------------------------------------------------" << std::endl;
  std::cout << kBox << " low_rank = " << timer.lookup("low_rank") << ", search_direc = " << timer.lookup("search_direc")
            << std::endl;
  std::cout << kBox << " line_search = " << timer.lookup("line_search") << std::endl;
  std::cout << kBox << " grad = " << timer.lookup("grad") << ", sphess = " << timer.lookup("sphess") << std::endl;
  std::cout << kRule << std::endl;
  std::cout << std::endl;
}

}  // namespace quelm::splr_report
