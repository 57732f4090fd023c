// What the bindings of the user entries (core_bindings.cpp,
// batch_bindings.cpp) share: the float64 host arrays they take, and the
// keyword options of each entry, read into its options struct.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstddef>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "sinkhorn/sinkhorn_accelerated.h"
#include "splr/splr_solve.h"

namespace quelm {

namespace py = pybind11;

using HostArray = py::array_t<double, py::array::c_style | py::array::forcecast>;

inline HostArray contiguous(const py::object& value) {
  HostArray array = HostArray::ensure(value);
  if (!array) throw py::error_already_set();
  return array;
}

// The value that `name` stands for among `choices`; std::invalid_argument
// listing them otherwise.
template <typename Enum>
Enum parse_choice(const char* option, const std::string& name,
                  const std::vector<std::pair<const char*, Enum>>& choices) {
  std::string listed;
  std::size_t index = 0;
  for (const auto& [choice, value] : choices) {
    if (name == choice) return value;
    listed += std::string(index == 0 ? "" : index + 1 == choices.size() ? " or " : ", ") + "'" + choice + "'";
    ++index;
  }
  throw std::invalid_argument(std::string(option) + " must be " + listed + ", got '" + name + "'");
}

// The type an option's value is cast to: an optional field (an option whose
// default depends on others, left unset unless given) takes its value type,
// so that None is refused like any other value of the wrong type.
template <typename T>
struct OptionValue {
  using type = T;
};
template <typename T>
struct OptionValue<std::optional<T>> {
  using type = T;
};

// The keyword options of an entry: each known name sets its field of the
// options struct, whose initialisers are the only defaults. The given values
// are cast in the table's order; then unknown names raise TypeError naming
// them and the valid ones; then the named choices are looked up.
template <typename Options>
class OptionTable {
 public:
  template <typename T>
  OptionTable& value(const char* name, T Options::*field) {
    options_.push_back({name, [field](const py::handle& given, Options& options) -> Choice {
                          options.*field = given.cast<typename OptionValue<T>::type>();
                          return {};
                        }});
    return *this;
  }

  template <typename Enum>
  OptionTable& choice(const char* name, Enum Options::*field,
                      const std::vector<std::pair<const char*, Enum>>& choices) {
    options_.push_back({name, [name, field, choices](const py::handle& given, Options&) -> Choice {
                          return [name, field, choices, chosen = given.cast<std::string>()](Options& options) {
                            options.*field = parse_choice(name, chosen, choices);
                          };
                        }});
    return *this;
  }

  Options read(const py::kwargs& kwargs, const char* entry) const {
    Options options;
    std::vector<Choice> choices;
    for (const Option& option : options_) {
      if (!kwargs.contains(option.name)) continue;
      if (Choice choice = option.read(kwargs[option.name], options)) choices.push_back(std::move(choice));
    }
    reject_unknown_names(kwargs, entry);
    for (const Choice& choice : choices) choice(options);
    return options;
  }

 private:
  // The lookup of a named choice, which waits for the check of the names.
  using Choice = std::function<void(Options&)>;
  struct Option {
    const char* name;
    // Casts the given value into the options, or returns its Choice.
    std::function<Choice(const py::handle& given, Options& options)> read;
  };

  void reject_unknown_names(const py::kwargs& kwargs, const char* entry) const {
    std::string unknown;
    for (const auto& item : kwargs) {
      const std::string name = py::str(item.first);
      const auto known = [&name](const Option& option) { return name == option.name; };
      if (std::none_of(options_.begin(), options_.end(), known)) {
        unknown += (unknown.empty() ? "'" : ", '") + name + "'";
      }
    }
    if (unknown.empty()) return;
    std::string valid;
    for (const Option& option : options_) valid += std::string(valid.empty() ? "" : ", ") + option.name;
    throw py::type_error(std::string(entry) + "() got unexpected keyword argument(s) " + unknown +
                         "; valid options: " + valid);
  }

  std::vector<Option> options_;
};

// The stop rule's options, which every entry reads first.
template <typename Options>
OptionTable<Options> stop_rule_options() {
  OptionTable<Options> table;
  table.value("tol", &Options::tol).value("max_iter", &Options::max_iter);
  return table;
}

// The names the choices go by.
inline const std::vector<std::pair<const char*, SparsificationRule>> kRuleNames = {
    {"adaptive", SparsificationRule::adaptive}, {"fixed_schedule", SparsificationRule::fixed_schedule}};
inline const std::vector<std::pair<const char*, cost_model::PricedFor>> kPricedForNames = {
    {"build", cost_model::PricedFor::build},
    {"data_centre", cost_model::PricedFor::data_centre},
    {"host", cost_model::PricedFor::host}};
inline const std::vector<std::pair<const char*, SinkhornAcceleration>> kAccelerationNames = {
    {"none", SinkhornAcceleration::none},
    {"momentum", SinkhornAcceleration::momentum},
    {"anderson", SinkhornAcceleration::anderson}};

// The keyword options of each user entry, whose batched forms take the same.
inline OptionTable<SplrSolveOptions> splr_options() {
  return stop_rule_options<SplrSolveOptions>()
      .choice("rule", &SplrSolveOptions::rule, kRuleNames)
      .value("density", &SplrSolveOptions::density)
      .value("shift", &SplrSolveOptions::shift)
      .value("sparsity_pattern_cycle", &SplrSolveOptions::sparsity_pattern_cycle)
      .value("candidate_sinkhorn_iter", &SplrSolveOptions::candidate_sinkhorn_iter)
      .value("sinkhorn_opening", &SplrSolveOptions::sinkhorn_opening)
      .choice("priced_for", &SplrSolveOptions::priced_for, kPricedForNames)
      .value("deterministic", &SplrSolveOptions::deterministic);
}

inline OptionTable<SinkhornSolveOptions> sinkhorn_options() {
  return stop_rule_options<SinkhornSolveOptions>()
      .choice("acceleration", &SinkhornSolveOptions::acceleration, kAccelerationNames)
      .value("anderson_memory", &SinkhornSolveOptions::anderson_memory)
      .value("deterministic", &SinkhornSolveOptions::deterministic);
}

}  // namespace quelm
