#include "api/solve_control.h"

#include <utility>

namespace quelm {
namespace {

thread_local const InterruptScope* current_scope = nullptr;

}  // namespace

InterruptScope::InterruptScope(std::function<void()> check) : check_(std::move(check)), outer_(current_scope) {
  current_scope = this;
}

InterruptScope::~InterruptScope() { current_scope = outer_; }

void poll_interrupt_scope() {
  if (current_scope != nullptr && current_scope->check_) current_scope->check_();
}

}  // namespace quelm
