#include "utils/rate_statistics.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "utils/py_numbers.hpp"

namespace tessmir::utils {

namespace {

// Quantiles by linear interpolation between order statistics, computed as
// NumPy computes them (so the band edges match np.quantile to the bit).
double lerp_quantile(const std::vector<double> &sorted, double q) {
    double n = static_cast<double>(sorted.size());
    double h = n * q + (1.0 + q * (1.0 - 1.0 - 1.0)) - 1.0;  // (n - 1) * q, as NumPy forms it
    double lo = std::floor(h);
    auto i = static_cast<size_t>(lo);
    size_t j = std::min(i + 1, sorted.size() - 1);
    double t = h - lo, a = sorted[i], b = sorted[j];
    double diff = b - a;
    return t >= 0.5 ? b - diff * (1.0 - t) : a + diff * t;
}

// NumPy's pairwise summation of doubles, for a mean equal to np.mean's.
// Kept out of line: inlined into its one caller, GCC unrolls the recursion
// into a body that sums 50 intervals about 5% slower.
[[gnu::noinline]] double pairwise_sum(const double *a, size_t n) {
    if (n < 8) {
        double res = -0.0;
        for (size_t i = 0; i < n; ++i)
            res += a[i];
        return res;
    }
    if (n <= 128) {
        double r[8];
        for (int k = 0; k < 8; ++k)
            r[k] = a[k];
        size_t i = 8;
        for (; i < n - (n % 8); i += 8)
            for (int k = 0; k < 8; ++k)
                r[k] += a[i + k];
        double res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
        for (; i < n; ++i)
            res += a[i];
        return res;
    }
    size_t n2 = n / 2;
    n2 -= n2 % 8;
    return pairwise_sum(a, n2) + pairwise_sum(a + n2, n - n2);
}

}  // namespace

std::optional<double> interquartile_mean(const std::vector<double> &values) {
    std::vector<double> sorted = values;
    std::sort(sorted.begin(), sorted.end(), [](double x, double y) {
        return x < y || (!std::isnan(x) && std::isnan(y));  // NaN last, as NumPy sorts
    });
    double q1, q3;
    if (std::isnan(sorted.back())) {
        q1 = q3 = std::numeric_limits<double>::quiet_NaN();
    } else {
        q1 = lerp_quantile(sorted, 0.25);
        q3 = lerp_quantile(sorted, 0.75);
    }

    std::vector<double> trimmed;
    for (double v : values)
        if (q1 <= v && v <= q3)
            trimmed.push_back(v);
    if (trimmed.empty())
        return std::nullopt;
    return pairwise_sum(trimmed.data(), trimmed.size()) / static_cast<double>(trimmed.size());
}

double median_of(const std::vector<double> &values, nb::handle median) {
    nb::list items;
    for (double v : values)
        items.append(new_float(v));
    return as_double(median(items));
}

}  // namespace tessmir::utils
