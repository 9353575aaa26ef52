// The figures behind a limiter's achieved rate, computed as NumPy and the
// statistics module compute them, so that they match a Python
// implementation's to the bit.
#pragma once

#include <optional>
#include <vector>

#include "runtime/runtime.hpp"

namespace tessmir::utils {

// The mean of the values within their interquartile range (np.quantile's
// linear interpolation, np.mean's pairwise summation); none when no value
// lies there, as when a NaN is among them.
std::optional<double> interquartile_mean(const std::vector<double> &values);

// median(values) through `median`, the statistics module's or a substitute.
double median_of(const std::vector<double> &values, nb::handle median);

}  // namespace tessmir::utils
