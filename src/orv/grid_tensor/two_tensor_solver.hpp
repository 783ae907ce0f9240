#pragma once

namespace orv::grid_tensor::two_tensor_solver {

struct TwoTensorSolution {
    double delta_plus = 0.0;
    double delta_minus = 0.0;
    double gain = 0.0;
};

// Closed-form penalised update of both components on one sample set.
TwoTensorSolution solve_two_tensor(double quad_plus, double quad_minus, double quad_cross, double lin_plus,
                                   double lin_minus, double alpha, double tilt_tau, double tilt_rho,
                                   double clamp_low, double clamp_high);

}  // namespace orv::grid_tensor::two_tensor_solver
