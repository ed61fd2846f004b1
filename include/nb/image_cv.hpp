#pragma once

// nb::Image and OpenCV: wrapping an image as a cv::Mat over the same pixels, and making an
// image that OpenCV writes into. Needs OpenCV's core headers and library; <nb/image.hpp>
// itself does not.

#include <stdexcept>
#include <string>

#include <opencv2/core.hpp>

#include "nb/image.hpp"

namespace nb {

/// The OpenCV depth of `type`: CV_8U, CV_16U or CV_32F.
inline int cvDepth(PixelType type) {
    switch (type) {
        case PixelType::U8:
            return CV_8U;
        case PixelType::U16:
            return CV_16U;
        case PixelType::F32:
            return CV_32F;
    }
    throw std::invalid_argument("not a pixel type");
}

/// The pixel type of OpenCV depth `depth`; throws `std::invalid_argument` for a depth that
/// `PixelType` has no member for.
inline PixelType pixelTypeOfCvDepth(int depth) {
    switch (depth) {
        case CV_8U:
            return PixelType::U8;
        case CV_16U:
            return PixelType::U16;
        case CV_32F:
            return PixelType::F32;
        default:
            throw std::invalid_argument("OpenCV depth " + std::to_string(depth) +
                                        " has no pixel type (U8, U16 and F32 have)");
    }
}

/// The OpenCV type (depth and channels) of `image`'s pixels.
inline int cvType(const Image& image) {
    return CV_MAKETYPE(cvDepth(image.type()), image.channels());
}

/// A cv::Mat over `image`'s pixels, without a copy: what OpenCV writes into it changes the
/// image. The Mat does not own the pixels; `image` (or a copy of it) must outlive it. An
/// empty image gives an empty Mat.
inline cv::Mat toMat(Image& image) {
    if (image.empty())
        return cv::Mat();
    return cv::Mat(image.height(), image.width(), cvType(image), image.data(), image.stride());
}

/// A cv::Mat over `image`'s pixels, without a copy, for reading only. The Mat does not own
/// the pixels; `image` must outlive it.
inline const cv::Mat toMat(const Image& image) {
    if (image.empty())
        return cv::Mat();
    return cv::Mat(image.height(), image.width(), cvType(image), const_cast<char*>(image.data()),
                   image.stride());
}

/// An image of `rows` x `cols` pixels of OpenCV type `type` in a fresh pool block (pixels
/// not initialised), for OpenCV to write into through `toMat`: a function given that Mat
/// as its output of the same size and type writes straight into the block. Throws
/// `std::invalid_argument` for a geometry or type that `Image::allocate` refuses.
inline Image makeImage(int rows, int cols, int type) {
    return Image::allocate(cols, rows, CV_MAT_CN(type), pixelTypeOfCvDepth(CV_MAT_DEPTH(type)));
}

/// `makeImage` for a cv::Size.
inline Image makeImage(cv::Size size, int type) {
    return makeImage(size.height, size.width, type);
}

/// An image with a copy of `mat`'s pixels in a fresh pool block: for pixels that OpenCV
/// allocated itself. Throws as `makeImage` does.
inline Image copyToImage(const cv::Mat& mat) {
    Image image = makeImage(mat.rows, mat.cols, mat.type());
    cv::Mat target = toMat(image);
    mat.copyTo(target);
    return image;
}

}  // namespace nb
