// Numbers as JSON (json/number.h): byte for byte what the JSON library's
// dump() writes, whether the digits come from std::to_chars or from the
// library, over values at the edges of its layout rules, values its digit
// search gets other than shortest, and random doubles.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>

#include "json/json.h"
#include "json/number.h"

using namespace panelhost;

namespace {

std::string written(double v) {
    char text[json::kMaxNumber];
    return {text, json::write_number(text, v)};
}

std::string library(double v) { return json::Json(v).dump(); }

bool without_library(double v) {
    char text[json::kMaxNumber];
    return json::write_number_without_library(text, v) != nullptr;
}

TEST(JsonNumbers, AreWhatTheLibraryWritesAtEveryEdge) {
    constexpr double kMin = std::numeric_limits<double>::min(), kMax = std::numeric_limits<double>::max();
    const struct {
        double value;
        bool digits_of_our_own;   // std::to_chars gives the library's digits
    } cases[] = {
        {0.0, true}, {-0.0, true}, {28.0, true}, {-10.0, true}, {0.5, true}, {28.5, true}, {0.1, true},
        {1.0 / 3.0, true},
        // Fixed notation from 10^-5 on, exponents below it.
        {1e-5, true}, {1.5e-5, true}, {1e-4, true}, {0.00012, true}, {9.999e-6, true},
        // Whole numbers up to 10^15 in fixed notation with ".0", from 10^15 on with an exponent.
        {999999999999999.0, true}, {1e15, true}, {-1e15, true}, {1e15 + 1, true}, {1e16, true},
        {9007199254740992.0, true}, {123456789012345680.0, true}, {1e21, true}, {1e22, true},
        // Exponents of three digits, subnormals, the ends of the range: the library's.
        {1e-300, false}, {-1e300, false}, {4.9406564584124654e-324, false}, {2.2250738585072014e-308, false},
        {kMin, false}, {kMax, false}, {-kMax, false},
        // Short decimals that lie exactly halfway between two doubles: the
        // library's search writes 17 digits for them, where 8 would do.
        {6.7052269e19, false}, {2.02e22, false}, {4.68964e21, false}, {7.124850711e18, false},
        // 17 digits whose last the library gets one off the nearest.
        {77734751.571498245, false}, {-1.3452390851483122e15, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(written(c.value), library(c.value)) << c.value;
        EXPECT_EQ(without_library(c.value), c.digits_of_our_own) << c.value;
    }
}

TEST(JsonNumbers, AreWhatTheLibraryWritesForRandomValues) {
    std::mt19937_64 random(20240611);
    // Any bit pattern, decimals of 1 to 17 digits across the exponents
    // gauges see, and values a gauge computes.
    std::uniform_int_distribution<int> digits(1, 17), exponent(-12, 12);
    std::uniform_real_distribution<double> reading(-1000.0, 1000.0);
    int ours = 0, decimals = 0;
    for (int i = 0; i < 100'000; ++i) {
        const double any = std::bit_cast<double>(random());
        if (std::isfinite(any)) {
            ASSERT_EQ(written(any), library(any)) << any;
        }

        const int n = digits(random);
        std::uint64_t bound = 1;
        for (int d = 0; d < n; ++d) bound *= 10;
        const double decimal = std::stod(std::to_string(random() % bound) + "e" + std::to_string(exponent(random)));
        ASSERT_EQ(written(decimal), library(decimal)) << decimal;
        ASSERT_EQ(written(-decimal), library(-decimal)) << -decimal;
        decimals += n <= 15;
        ours += n <= 15 && without_library(decimal);

        const double computed = reading(random);
        ASSERT_EQ(written(computed), library(computed)) << computed;
    }
    // Short decimals, the values a person sets, take the library's search
    // seldom (whole numbers above 2^53 that lie exactly halfway between two
    // doubles do, a few in a hundred of these).
    EXPECT_GT(ours, decimals * 95 / 100);
}

}  // namespace
