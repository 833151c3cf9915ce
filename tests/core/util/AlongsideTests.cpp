/*
 * Checks a helper that runs a background and a foreground function at the same time and returns
 * the foreground's result. The first test makes each side wait for the other, and the second lets
 * either or both throw. Both read plain local variables after the call, which relies on the two
 * functions having ended by then.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stdexcept>
#include <string>

#include "core/util/Alongside.hpp"

using namespace velnor;

TEST(Alongside, BothRunAtOnceAndTheForegroundsResultComesBack) {
    // The background waits for a word only the foreground sends, and the
    // foreground for the background's answer: run one after the other, both
    // would give up.
    std::promise<void> asked;
    std::promise<void> answered;
    bool backgroundHeard = false;
    const std::string result = alongside(
        [&] {
            // The time limit turns a run without overlap into a failed check instead of a test
            // that hangs.
            backgroundHeard = asked.get_future().wait_for(std::chrono::seconds(20)) == std::future_status::ready;
            // Sent even after a timeout, so the foreground is not kept waiting as well.
            answered.set_value();
        },
        [&] {
            asked.set_value();
            const bool heard = answered.get_future().wait_for(std::chrono::seconds(20)) == std::future_status::ready;
            return std::string(heard ? "answered" : "alone");
        });
    EXPECT_TRUE(backgroundHeard);
    EXPECT_EQ(result, "answered");
}

TEST(Alongside, TheBackgroundsFailureComesFirst) {
    struct Case {
        bool backgroundFails;
        bool foregroundFails;
        std::string expected;
    };
    // When both fail, the background's error is the one thrown; the foreground's gets out only
    // when the background succeeded.
    for (const Case& c : {Case{true, true, "background"}, Case{true, false, "background"},
                          Case{false, true, "foreground"}, Case{false, false, "value"}}) {
        bool foregroundRan = false;
        std::string outcome;
        try {
            outcome = alongside(
                [&] {
                    if (c.backgroundFails) throw std::runtime_error("background");
                },
                [&] {
                    foregroundRan = true;
                    if (c.foregroundFails) throw std::runtime_error("foreground");
                    return std::string("value");
                });
        } catch (const std::runtime_error& error) {
            outcome = error.what();
        }
        EXPECT_EQ(outcome, c.expected) << c.backgroundFails << c.foregroundFails;
        // A background failure must not keep the foreground from running.
        EXPECT_TRUE(foregroundRan);
    }
}
