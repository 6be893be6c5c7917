// knn_index vectors: which vectors the index takes, so that the distance
// kernels can measure any two of them.
#pragma once

#include <cfloat>
#include <cstdint>

namespace knn {

// The kernels sum in float32, so a vector is taken only while its squared
// norm (summed in double, where no float32 vector can overflow) is at most
// this.  Between two such vectors |a - b|^2 <= 2|a|^2 + 2|b|^2 <= FLT_MAX / 2
// and |<a, b>| <= |a| |b| <= FLT_MAX / 8, and every partial sum a kernel
// forms is bounded by the same; its rounding, over at most 65,536 terms,
// grows a sum by less than 1%, far from the factor of 2 left.  So no
// distance between vectors the index took, nor to a query it took, is
// infinite or NaN.  NaN and infinity are beyond it too.
constexpr double MAX_SQUARED_NORM = static_cast<double>(FLT_MAX) / 8;

// The squared norm of the dim floats at x, in double: NaN or infinite only
// if one of them is.  Out of line, so that every check (add, search, load)
// computes the very same number and a saved vector always loads.
double squared_norm(const float *x, int dim);

// How far from 1 the squared norm of a vector of a cosine index may lie.
// Scaled in double and rounded to float32, a vector's squared norm is
// within about 1e-7 of 1 at any dimension; anything further off was not
// scaled, and its distances would not be cosines.
constexpr double UNIT_TOLERANCE = 1e-4;

// Whether an index takes a vector of squared norm s: one whose distances
// cannot overflow, and, for a cosine index (unit), one of unit length.
inline bool norm_taken(double s, bool unit)
{
    return unit ? (s >= 1 - UNIT_TOLERANCE && s <= 1 + UNIT_TOLERANCE) : s <= MAX_SQUARED_NORM;
}

// Whether an index takes the vector at x.
inline bool measurable(const float *x, int dim, bool unit)
{
    return norm_taken(squared_norm(x, dim), unit);
}

// The first of n rows of dim floats at rows that the index does not take,
// or -1.
int64_t first_unmeasurable(const float *rows, int64_t n, int dim, bool unit);

// Sets ValueError naming `what`, the row and what is wrong with it; -1.
int refuse_row(const char *what, int64_t row, const float *x, int dim, bool unit);

}  // namespace knn
