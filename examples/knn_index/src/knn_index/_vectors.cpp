// knn_index vectors: the bound on a vector's squared norm, and its checks.
#include <Python.h>

#include "_vectors.hpp"

#include <cmath>
#include <cstdio>

namespace knn {

// Four partial sums in a fixed order: the loop runs four times as fast as
// one sum (a load checks every vector of the file), and the result depends
// on nothing but the vector.
double squared_norm(const float *x, int dim)
{
    double s0 = 0, s1 = 0, s2 = 0, s3 = 0;
    int j = 0;
    for (; j + 4 <= dim; j += 4) {
        const double t0 = x[j], t1 = x[j + 1], t2 = x[j + 2], t3 = x[j + 3];
        s0 += t0 * t0;
        s1 += t1 * t1;
        s2 += t2 * t2;
        s3 += t3 * t3;
    }
    for (; j < dim; ++j) {
        const double t = x[j];
        s0 += t * t;
    }
    return (s0 + s1) + (s2 + s3);
}

int64_t first_unmeasurable(const float *rows, int64_t n, int dim, bool unit)
{
    for (int64_t r = 0; r < n; ++r)
        if (!measurable(rows + r * dim, dim, unit))
            return r;
    return -1;
}

int refuse_row(const char *what, int64_t row, const float *x, int dim, bool unit)
{
    const double s = squared_norm(x, dim);
    if (!std::isfinite(s)) {
        PyErr_Format(PyExc_ValueError, "%s: row %lld holds NaN or infinity", what,
                     static_cast<long long>(row));
        return -1;
    }
    // PyErr_Format has no %g.
    char msg[200];
    if (unit)
        std::snprintf(msg, sizeof msg,
                      "row %lld is not of unit length (its squared norm is %.9g): a cosine index "
                      "holds vectors scaled to unit length",
                      static_cast<long long>(row), s);
    else
        std::snprintf(msg, sizeof msg,
                      "row %lld is too large to measure: its squared norm, %.3g, is past %.3g, "
                      "beyond which float32 distances can overflow",
                      static_cast<long long>(row), s, MAX_SQUARED_NORM);
    PyErr_Format(PyExc_ValueError, "%s: %s", what, msg);
    return -1;
}

}  // namespace knn
