/*
 * Checks the small value types behind the frame list: conversion of frame kinds to and from text,
 * equality and hashing of frames, and equality of sort orders.
 */
#include <gtest/gtest.h>

#include <unordered_set>

#include "app/stacking/StackFrame.hpp"

namespace velnor::app {
namespace {

TEST(FrameKindTest, RawValuesMatchExactly) {
    EXPECT_EQ(FrameKinds::fromRawValue("light"), FrameKind::light);
    EXPECT_EQ(FrameKinds::fromRawValue("bias"), FrameKind::bias);
    // Matching is case-sensitive, and an unknown word such as "offset" below gives no kind instead
    // of a nearest guess.
    EXPECT_EQ(FrameKinds::fromRawValue("Light"), std::nullopt);
    EXPECT_EQ(FrameKinds::fromImageType(std::string("offset")), std::nullopt);
    EXPECT_EQ(FrameKinds::fromImageType(std::nullopt), std::nullopt);
    EXPECT_EQ(FrameKinds::fromImageType(std::string("flat")), FrameKind::flat);
    for (FrameKind kind : FrameKinds::all) EXPECT_EQ(FrameKinds::fromRawValue(FrameKinds::rawValue(kind)), kind);
}

TEST(StackFrameTest, EqualityCoversEveryFieldIdentityOnlyThePath) {
    StackFrame a;
    a.url = "/night/IMG_1.fits";
    StackFrame b = a;
    EXPECT_EQ(a, b);
    // Equal frames must hash alike, or an unordered set could hold the same frame twice.
    EXPECT_EQ(std::hash<StackFrame>{}(a), std::hash<StackFrame>{}(b));
    b.note = "Missing";
    EXPECT_NE(a, b);
    EXPECT_EQ(a.id(), b.id());
    StackFrame c = a;
    c.group = 1;
    EXPECT_NE(a, c);
    std::unordered_set<StackFrame> set{a, b, c};
    // All three share one path and still count as three, because the set compares whole frames and
    // not ids.
    EXPECT_EQ(set.size(), 3u);
}

TEST(FrameSortTest, EqualityBySortAndMetric) {
    EXPECT_EQ(FrameSort::metric(QualityGate::Metric::fwhm), FrameSort::metric(QualityGate::Metric::fwhm));
    EXPECT_NE(FrameSort::metric(QualityGate::Metric::fwhm), FrameSort::metric(QualityGate::Metric::light));
    // Sorting by a metric never equals sorting by capture, whichever way the metric is set here.
    EXPECT_NE(FrameSort::metric(QualityGate::Metric::fwhm), FrameSort::capture());
    EXPECT_TRUE(FrameSort::capture().isCapture());
}

}  // namespace
}  // namespace velnor::app
