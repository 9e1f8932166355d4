#pragma once
// What a decoded version 2 model must be before anything uses it: one the library could have
// written. The file stores lengths, not invariants, so a damaged file can decode into lists that
// agree with their own length fields but not with each other. Version 2 is this library's own
// format, so its files are held to what the fit writes; a version 1 model is taken as stored
// (codec.hpp). The checks:
// - every grid tensor (each tree and each stage's combined grid) has one split, count,
//   interval, backbone and tilt list per feature of the model (the first stage's feature
//   count), and one count, interval, backbone and tilt value more than it has splits;
// - splits are ascending and not NaN (only infinite splits, which infinite feature values
//   give, may repeat), and the intervals are the ones the splits bound;
// - backbone and tilt values, lambdas and scalings are finite and within the ranges the fit
//   keeps (see model_check.cpp);
// - candidate indices name trees of the stage; the stage weights are finite and the energy
//   is not negative;
// - either every grid has one missing-value interval per feature, naming one of its
//   intervals, or none has any;
// - either every grid has one category order per feature, or none has any; a categorical
//   feature's order holds distinct category codes, the same set in every stage, and its splits
//   are positions in the order between its first and last category.
#include "boosting/kav.hpp"

namespace kav::model_file {

// Throws DecodeError "invalid model: <where>: <what is wrong>".
void check_model(const boosting::KAV& model);

}  // namespace kav::model_file
