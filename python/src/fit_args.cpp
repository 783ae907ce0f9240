// Conversion of the fit parameters shared by ORV.fit and the
// step-by-step boosting driver.
#include "fit_args.hpp"

#include <string>

#include "orv/common/errors.hpp"

namespace orv_py {

int n_jobs_of(const BoundArgs& a, std::size_t i) {
    if (!a.given_not_none(i)) return 0;
    const std::uint64_t n = a.count(i);
    if (n < 1 || n > 65536) throw orv::ValueError("n_jobs must be None or an integer from 1 to 65536, got " + std::to_string(n));
    return static_cast<int>(n);
}

orv::forest::FitArguments fit_arguments_of(const BoundArgs& a) {
    orv::forest::FitArguments f;
    f.epochs = a.count(2);
    f.decay = a.real_or(3, f.decay);
    f.n_trees = a.count_or(4, f.n_trees);
    f.n_iter = a.count_or(5, f.n_iter);
    f.split_try = a.count_or(6, f.split_try);
    f.colsample_bytree = a.real_or(7, f.colsample_bytree);
    f.alpha = a.real_or(8, f.alpha);
    f.complexity_penalty = a.real_or(9, f.complexity_penalty);
    f.min_split_loss = a.real_or(10, f.min_split_loss);
    f.min_interval_samples = a.count_or(11, f.min_interval_samples);
    f.refinement_strategy = a.name_or(12, "l2");
    f.prior_sample_size = a.real_or(13, f.prior_sample_size);
    f.update_clamp = a.real_or(14, f.update_clamp);
    f.tilt_tau = a.real_or(15, f.tilt_tau);
    f.tilt_rho = a.real_or(16, f.tilt_rho);
    f.split_strategy = a.name_or(17, "random");
    f.top_k = a.count_or(18, f.top_k);
    f.must_fill_all_k = a.flag_or(19, f.must_fill_all_k);
    f.similarity_threshold = a.real_or(20, f.similarity_threshold);
    f.bagged = a.flag_or(21, f.bagged);
    f.seed = a.count_or(22, f.seed);
    f.verbosity = a.verbosity_or(23, f.verbosity);
    f.visualdb = a.optional_path(24);
    return f;
}

std::optional<std::uint16_t> max_bins_of(const BoundArgs& a, std::size_t i) {
    if (!a.given_not_none(i)) return std::nullopt;
    const std::uint64_t n = a.count(i);
    if (n < 2 || n > 65535)
        throw orv::ValueError("max_bins must be None or an integer from 2 to 65535, got " + std::to_string(n));
    return static_cast<std::uint16_t>(n);
}

std::optional<std::uint64_t> max_samples_of(const BoundArgs& a, std::size_t i) {
    if (!a.given_not_none(i)) return std::nullopt;
    const std::uint64_t n = a.count(i);
    if (n < 1) throw orv::ValueError("max_samples must be None or a positive integer, got " + std::to_string(n));
    return n;
}

}  // namespace orv_py
