#pragma once
// Shared fixtures of the explanation tests: stages built from their grid values, and the text
// of the ValueError a call raises.
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/errors.hpp"
#include "stage_predictor/stage_predictor.hpp"

namespace kav::interpretation::testing {

// A stage whose primary grid tensor has these splits, backbone and tilt values and lambdas;
// the stage weights are absent (read as 1 and 0) unless given.
inline stage_predictor::StagePredictor stage(std::vector<std::vector<double>> splits,
                                             std::vector<std::vector<double>> backbone,
                                             std::vector<std::vector<double>> tilt,
                                             double lambda_plus, double lambda_minus = 0.0,
                                             std::optional<double> scaling_plus = std::nullopt,
                                             std::optional<double> scaling_minus = std::nullopt) {
    stage_predictor::StagePredictor s;
    grid_tensor::GridTensor& g = s.primary_grid_tensor;
    g.splits = std::move(splits);
    g.backbone_values = std::move(backbone);
    g.tilt_values = std::move(tilt);
    g.lambda_plus = lambda_plus;
    g.lambda_minus = lambda_minus;
    s.scaling_plus = scaling_plus;
    s.scaling_minus = scaling_minus;
    return s;
}

// The message of the ValueError `call` throws, or "no error".
inline std::string value_error_text(const std::function<void()>& call) {
    try {
        call();
    } catch (const kav::ValueError& error) {
        return error.what();
    }
    return "no error";
}

}  // namespace kav::interpretation::testing
