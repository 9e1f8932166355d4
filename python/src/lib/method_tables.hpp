/*
 * Declares, as inline constants, the parameter table of every Python method. Each table holds the
 * class name, the method name, whether the method is called on the class or on an instance, and a
 * docstring. Each parameter carries its type, an optional default, and the text that shows that
 * default in the signature. The bodies read their arguments by these parameter names, so renaming
 * a parameter here means renaming it in every args.get of its body. Being inline variables, each
 * table is one object shared by every translation unit that includes the header.
 */
#pragma once
// Parameter tables of every Python method of the module, in registration order per class.
// A wrapper is bound to its table with method_def<table, body>() (binding.hpp).
#include <limits>

#include "signature.hpp"

namespace kav::python {

// ---- GridTensor -----------------------------------------------------------------------------

inline const MethodSpec kGridTensorPredict{
    "GridTensor", "predict", Receiver::Instance, {param::matrix("x")}, ""};

// A class method. x, y, n_iter, split_try and colsample_bytree are required, while
// complexity_penalty and seed have defaults. Only these settings reach the grid tensor fit;
// min_interval_samples, min_split_loss and the refinement are fixed in the fit_params of
// grid_tensor_py.cpp.
inline const MethodSpec kGridTensorFit{
    "GridTensor",
    "fit",
    Receiver::Class,
    {param::matrix("x"), param::vector("y"), param::u64("n_iter"), param::u64("split_try"),
     param::f64("colsample_bytree"), param::f64("complexity_penalty", 0.0, "0.0"),
     param::u64("seed", 42, "42")},
    ""};

// ---- StagePredictor -------------------------------------------------------------------------

inline const MethodSpec kStagePredictorPredict{
    "StagePredictor", "predict", Receiver::Instance, {param::matrix("x")}, ""};

// ---- KAV ------------------------------------------------------------------------------------

// The clamp of the multiplicative updates is off by default; the signature shows "..." because
// infinity has no literal that introspection could read back.
inline const MethodSpec kKavFit{
    "KAV",
    "fit",
    Receiver::Class,
    {param::matrix("x"),
     param::vector("y"),
     param::u64("epochs"),
     param::f64("decay", 1.0, "1.0"),
     param::u64("n_trees", 10, "10"),
     param::u64("n_iter", 10, "10"),
     param::u64("split_try", 10, "10"),
     param::f64("colsample_bytree", 0.8, "0.8"),
     param::f64("alpha", 0.0, "0.0"),
     param::f64("complexity_penalty", 0.0, "0.0"),
     param::f64("min_split_loss", 0.0, "0.0"),
     param::u64("min_interval_samples", 1, "1"),
     param::str("refinement_strategy", "l2", "\"l2\""),
     param::f64("prior_sample_size", 0.0, "0.0"),
     param::f64("update_clamp", std::numeric_limits<double>::infinity(), "..."),
     param::f64("tilt_tau", 0.01, "0.01"),
     param::f64("tilt_rho", 0.0, "0.0"),
     param::str("split_strategy", "random", "\"random\""),
     param::u64("top_k", 10, "10"),
     param::boolean("must_fill_all_k", true, "True"),
     param::f64("similarity_threshold", 0.0, "0.0"),
     param::boolean("bagged", false, "False"),
     param::u64("seed", 42, "42"),
     param::u8("verbosity", 1, "1"),
     param::opt_str("visualdb", std::nullopt, "None")},
    ""};

// A class method called on KAV itself, returning a new model. Its only argument is the file path,
// which kav_load passes through checked_path before opening the file.
inline const MethodSpec kKavLoad{
    "KAV",
    "load",
    Receiver::Class,
    {param::str("path")},
    "Load an KAV model from a binary file.\n"
    "\n"
    "**Note**: Binary format is same-version-only. Models saved with one version of kav-py\n"
    "may not load with a different version due to schema changes."};

// An instance method taking only the path and returning None. The model is encoded and written
// with the interpreter lock released.
inline const MethodSpec kKavSave{
    "KAV",
    "save",
    Receiver::Instance,
    {param::str("path")},
    "Save the KAV model to a binary file (preserves exact floating point values).\n"
    "\n"
    "**Note**: Binary format is same-version-only. Models saved with one version of kav-py\n"
    "may not load with a different version due to schema changes. For portability across\n"
    "versions, consider exporting model parameters or predictions instead."};

// An instance method taking one matrix. Every stage must see exactly its number of features in x,
// or kav_predict raises ValueError.
inline const MethodSpec kKavPredict{"KAV", "predict", Receiver::Instance, {param::matrix("x")}, ""};

// The docstring is what Python users read. For example, a data_x of shape (100, 4) on a 10-stage
// model gives two arrays of shape (10, 4), one row per stage.
inline const MethodSpec kKavPerStageFeatureImportance{
    "KAV",
    "compute_per_stage_feature_importance",
    Receiver::Instance,
    {param::matrix("data_x")},
    "Per-stage feature importance of the backbone and of the tilt.\n"
    "\n"
    "For stage l and feature j, with b_j and d_j the backbone and tilt values of the\n"
    "interval of the stage's combined grid tensor that holds each sample's value of j:\n"
    "\n"
    "    I_b[l, j] = Var_n(log b_j(data_x[:, j]))\n"
    "    I_d[l, j] = Var_n(d_j(data_x[:, j]))\n"
    "\n"
    "Var_n is the population variance over the rows of data_x (divided by n); the\n"
    "logarithm is natural.\n"
    "\n"
    "Args:\n"
    "    data_x: float64 array of shape (n_samples, n_features).\n"
    "\n"
    "Returns:\n"
    "    (I_b, I_d): two float64 arrays of shape (n_stages, n_features).\n"
    "\n"
    "Raises:\n"
    "    ValueError: data_x does not have the model's number of features."};

// Worked example of the stage weights: energies E = (3, 1) give w = (0.75, 0.25). If the two
// energies sum to zero, each stage weighs 0.5. The three returned arrays have lengths n_features,
// n_features and n_stages.
inline const MethodSpec kKavAggregatedFeatureImportance{
    "KAV",
    "compute_aggregated_feature_importance",
    Receiver::Instance,
    {param::matrix("data_x")},
    "Feature importance aggregated over the stages with energy-based stage weights.\n"
    "\n"
    "    I_b[j] = sum_l w_l * I_b[l, j]\n"
    "    I_d[j] = sum_l w_l * I_d[l, j]\n"
    "    w_l = E_l / sum_k E_k,  E_l = mean_i (s+_l * f+_l(x_i) - s-_l * f-_l(x_i))^2\n"
    "\n"
    "I_b[l, j] and I_d[l, j] are the per-stage importances\n"
    "(compute_per_stage_feature_importance), f+_l and f-_l the stage's unscaled positive\n"
    "and negative parts, s+_l and s-_l its scalings (1 and 0 when absent). When the total\n"
    "energy is not positive every stage weighs 1 / n_stages.\n"
    "\n"
    "Args:\n"
    "    data_x: float64 array of shape (n_samples, n_features).\n"
    "\n"
    "Returns:\n"
    "    (I_b, I_d, w): float64 arrays of shapes (n_features,), (n_features,), (n_stages,).\n"
    "\n"
    "Raises:\n"
    "    ValueError: data_x does not have the model's number of features, or the model\n"
    "        has no stages."};

// gamma has no numeric default. None reaches the body, which substitutes 1.0 before calling the
// core. For example, I_b = 0.2, I_d = 0.5 and gamma = 2 give combined = 0.2 + 2·0.5 = 1.2.
inline const MethodSpec kKavCombinedFeatureImportance{
    "KAV",
    "compute_combined_feature_importance",
    Receiver::Instance,
    {param::matrix("data_x"), param::opt_f64("gamma", std::nullopt, "None")},
    "Backbone and tilt importance combined into one score per feature.\n"
    "\n"
    "    combined[j] = I_b[j] + gamma * I_d[j]\n"
    "\n"
    "with I_b and I_d the aggregated importances (compute_aggregated_feature_importance).\n"
    "\n"
    "Args:\n"
    "    data_x: float64 array of shape (n_samples, n_features).\n"
    "    gamma: weight of the tilt importance; None means 1.0.\n"
    "\n"
    "Returns:\n"
    "    (combined, I_b, I_d): three float64 arrays of shape (n_features,).\n"
    "\n"
    "Raises:\n"
    "    ValueError: data_x does not have the model's number of features, or the model\n"
    "        has no stages."};

// fixed_indices is declared with u64_sequence, so the body reads it as a vector of uint64. For
// example, S = [0, 2] with fixed_values of shape (5, 2) on a 3-stage model gives three (C_plus,
// C_minus) tuples and a (5, 6) array.
inline const MethodSpec kKavPartialDependenceFunction{
    "KAV",
    "compute_partial_dependence_function",
    Receiver::Instance,
    {param::u64_sequence("fixed_indices"), param::matrix("fixed_values"), param::matrix("data_x")},
    "Partial-dependence function of the features in fixed_indices, per stage.\n"
    "\n"
    "For every stage, with S the fixed features and a+_j(v) = b_j(v) * exp(d_j(v)),\n"
    "a-_j(v) = b_j(v) * exp(-d_j(v)) its grid tensor's factors:\n"
    "\n"
    "    C_plus  = mean_i  effective_lambda_plus  * prod_{j not in S} a+_j(data_x[i, j])\n"
    "    C_minus = mean_i  effective_lambda_minus * prod_{j not in S} a-_j(data_x[i, j])\n"
    "    f+(x_S) = C_plus  * prod_{j in S} a+_j(x_j)\n"
    "    f-(x_S) = C_minus * prod_{j in S} a-_j(x_j)\n"
    "\n"
    "The average keeps the joint distribution of the non-fixed features.\n"
    "\n"
    "Constants include OLS scaling (computed with effective_lambda = scaling * lambda)\n"
    "of the stage: effective_lambda_plus = scaling_plus * lambda_plus and\n"
    "effective_lambda_minus = -scaling_minus * lambda_minus, so the negative part is\n"
    "already signed and f+ + f- is the stage's contribution.\n"
    "\n"
    "Args:\n"
    "    fixed_indices: sequence of distinct feature indices S.\n"
    "    fixed_values: float64 array (n_obs, len(S)); column c holds values of feature\n"
    "        fixed_indices[c].\n"
    "    data_x: float64 array (n_samples, n_features) to average the other features over.\n"
    "\n"
    "Returns:\n"
    "    (constants_per_epoch, pd_values): a list with one (C_plus, C_minus) tuple per\n"
    "    stage, and a float64 array (n_obs, 2 * n_stages) with the columns\n"
    "    [f+_epoch0, f-_epoch0, f+_epoch1, f-_epoch1, ...].\n"
    "\n"
    "Raises:\n"
    "    ValueError: fixed_values has not one column per fixed index, the indices repeat,\n"
    "        or an index is not a feature of the model."};

// values_x and data_x must both have the model's width. For 4 features and 3 stages, the result is
// a list of 4 tuples, each holding three constant pairs and an (n_obs, 6) array.
inline const MethodSpec kKavFirstOrderPartialDependenceFunctions{
    "KAV",
    "compute_first_order_partial_dependence_functions",
    Receiver::Instance,
    {param::matrix("values_x"), param::matrix("data_x")},
    "First-order partial-dependence functions of every feature, per stage.\n"
    "\n"
    "For feature j the function is the partial-dependence function with S = [j]:\n"
    "\n"
    "    C_plus[j]  = mean_i  effective_lambda_plus  * prod_{k != j} a+_k(data_x[i, k])\n"
    "    C_minus[j] = mean_i  effective_lambda_minus * prod_{k != j} a-_k(data_x[i, k])\n"
    "    f+_j(v) = C_plus[j]  * a+_j(v)\n"
    "    f-_j(v) = C_minus[j] * a-_j(v)\n"
    "\n"
    "All leave-one-out products of a stage come from one pass over data_x.\n"
    "\n"
    "Constants include OLS scaling (computed with effective_lambda = scaling * lambda)\n"
    "of the stage, as in compute_partial_dependence_function; the negative part is\n"
    "already signed.\n"
    "\n"
    "Args:\n"
    "    values_x: float64 array (n_obs, n_features); column j holds the values at which\n"
    "        feature j's function is evaluated.\n"
    "    data_x: float64 array (n_samples, n_features), at least one row.\n"
    "\n"
    "Returns:\n"
    "    A list over the features of (constants_per_epoch, pd_values) tuples:\n"
    "    constants_per_epoch lists one (C_plus, C_minus) tuple per stage, pd_values is a\n"
    "    float64 array (n_obs, 2 * n_stages) with the columns\n"
    "    [f+_epoch0, f-_epoch0, f+_epoch1, f-_epoch1, ...].\n"
    "\n"
    "Raises:\n"
    "    ValueError: data_x has no rows, or values_x, data_x and the model disagree on\n"
    "        the number of features."};

// feature_index comes before x_range in the signature, while the body reads both by name. For
// example, 8 observations, m = 20 range values and 5 stages give an array of shape (8, 20, 10).
// data_x adds nothing to the body's work estimate.
inline const MethodSpec kKavIceCurves{
    "KAV",
    "compute_ice_curves",
    Receiver::Instance,
    {param::matrix("observations"), param::u64("feature_index"), param::vector("x_range"),
     param::matrix("data_x")},
    "Individual conditional expectation curves of one feature, per stage.\n"
    "\n"
    "For observation r, range value v = x_range[t] and every stage:\n"
    "\n"
    "    f+ = lambda_plus  * prod_{j != f} a+_j(observations[r, j]) * a+_f(v)\n"
    "    f- = lambda_minus * prod_{j != f} a-_j(observations[r, j]) * a-_f(v)\n"
    "\n"
    "with f = feature_index.\n"
    "\n"
    "Values have scaling applied: scaling_plus * f_+ and scaling_minus * (-f_-),\n"
    "so the two columns of a stage add up to its contribution.\n"
    "\n"
    "Args:\n"
    "    observations: float64 array (n_obs, n_features).\n"
    "    feature_index: the feature that varies.\n"
    "    x_range: float64 array (m,) of the values taken by that feature, not empty.\n"
    "    data_x: float64 array (n_samples, n_features); only its number of columns is used.\n"
    "\n"
    "Returns:\n"
    "    float64 array (n_obs, m, 2 * n_stages) with the last axis\n"
    "    [f+_epoch0, f-_epoch0, f+_epoch1, f-_epoch1, ...].\n"
    "\n"
    "Raises:\n"
    "    ValueError: feature_index is not a column of observations, observations, data_x\n"
    "        and the model disagree on the number of features, or x_range is empty."};

}  // namespace kav::python
