#pragma once
// Read-only strided views over caller memory. Strides are in bytes, as NumPy gives them;
// elements are loaded with memcpy so that any stride (even an unaligned one) is valid.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace kav {

class MatrixView {
  public:
    MatrixView() = default;
    MatrixView(const void* data, std::size_t rows, std::size_t cols, std::ptrdiff_t row_stride,
               std::ptrdiff_t col_stride)
        : data_(static_cast<const unsigned char*>(data)),
          rows_(rows),
          cols_(cols),
          row_stride_(row_stride),
          col_stride_(col_stride) {}

    // A view of a dense row-major buffer of rows * cols doubles.
    static MatrixView row_major(const double* data, std::size_t rows, std::size_t cols) {
        return MatrixView(data, rows, cols, static_cast<std::ptrdiff_t>(cols * sizeof(double)),
                          sizeof(double));
    }

    // The view of some rows of x (a view of its memory, not itself one of some rows), read where
    // they lie: row i of it is row rows[i] of x. Every index must be below x.rows() (the caller
    // checks), and `rows` must outlive the view.
    static MatrixView of_rows(const MatrixView& x, const std::uint64_t* rows, std::size_t count) {
        MatrixView view = x;
        view.rows_ = count;
        view.row_index_ = rows;
        return view;
    }

    std::size_t rows() const { return rows_; }
    std::size_t cols() const { return cols_; }
    std::ptrdiff_t row_stride() const { return row_stride_; }
    std::ptrdiff_t col_stride() const { return col_stride_; }

    double operator()(std::size_t row, std::size_t col) const {
        double value;
        const std::size_t at = row_index_ ? static_cast<std::size_t>(row_index_[row]) : row;
        std::memcpy(&value,
                    data_ + static_cast<std::ptrdiff_t>(at) * row_stride_ +
                        static_cast<std::ptrdiff_t>(col) * col_stride_,
                    sizeof(double));
        return value;
    }

    // True when the elements form one dense row-major block (standard C layout).
    bool is_row_major() const {
        const auto elem = static_cast<std::ptrdiff_t>(sizeof(double));
        if (row_index_) return false;
        if (rows_ == 0 || cols_ == 0) return true;
        const bool cols_dense = cols_ == 1 || col_stride_ == elem;
        const bool rows_dense =
            rows_ == 1 || row_stride_ == static_cast<std::ptrdiff_t>(cols_) * elem;
        return cols_dense && rows_dense;
    }

    // Pointer to the first element; meaningful for row-major views only.
    const double* row_major_data() const { return reinterpret_cast<const double*>(data_); }

    // A dense row-major copy of the viewed elements.
    std::vector<double> to_row_major() const {
        std::vector<double> out(rows_ * cols_);
        for (std::size_t i = 0; i < rows_; ++i)
            for (std::size_t j = 0; j < cols_; ++j) out[i * cols_ + j] = (*this)(i, j);
        return out;
    }

  private:
    const unsigned char* data_ = nullptr;
    std::size_t rows_ = 0;
    std::size_t cols_ = 0;
    std::ptrdiff_t row_stride_ = 0;
    std::ptrdiff_t col_stride_ = 0;
    const std::uint64_t* row_index_ = nullptr;  // of a view of some rows, else null
};

class VectorView {
  public:
    VectorView() = default;
    VectorView(const void* data, std::size_t len, std::ptrdiff_t stride)
        : data_(static_cast<const unsigned char*>(data)), len_(len), stride_(stride) {}
    // A view of a dense vector (the vector must outlive the view).
    VectorView(const std::vector<double>& values)  // NOLINT: implicit by design
        : VectorView(values.data(), values.size(), sizeof(double)) {}

    std::size_t size() const { return len_; }
    std::ptrdiff_t stride() const { return stride_; }

    double operator[](std::size_t i) const {
        double value;
        std::memcpy(&value, data_ + static_cast<std::ptrdiff_t>(i) * stride_, sizeof(double));
        return value;
    }

    bool is_contiguous() const {
        return len_ <= 1 || stride_ == static_cast<std::ptrdiff_t>(sizeof(double));
    }

    // Where element i lies (for prefetching).
    const void* address(std::size_t i) const {
        return data_ + static_cast<std::ptrdiff_t>(i) * stride_;
    }

    std::vector<double> to_vector() const {
        std::vector<double> out(len_);
        for (std::size_t i = 0; i < len_; ++i) out[i] = (*this)[i];
        return out;
    }

  private:
    const unsigned char* data_ = nullptr;
    std::size_t len_ = 0;
    std::ptrdiff_t stride_ = 0;
};

// A matrix in dense row-major layout for algorithms that walk rows: the viewed array is used in
// place when it already has that layout, and copied once otherwise.
class RowMajorMatrix {
  public:
    explicit RowMajorMatrix(const MatrixView& x) : view_(x) {
        if (!x.is_row_major()) {
            copy_ = x.to_row_major();
            view_ = MatrixView::row_major(copy_.data(), x.rows(), x.cols());
        }
    }
    RowMajorMatrix(const RowMajorMatrix&) = delete;
    RowMajorMatrix& operator=(const RowMajorMatrix&) = delete;

    const MatrixView& view() const { return view_; }

  private:
    std::vector<double> copy_;
    MatrixView view_;
};

}  // namespace kav
