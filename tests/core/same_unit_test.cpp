// The same-unit rule and the claim keys, case by case as core/same_unit.h states them.
#include "core/same_unit.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lumo {
namespace {

Sighting At(std::string port, std::string serial, bool shared = false, std::string path = {}) {
    return {{std::move(port), std::move(serial)}, std::move(path), shared};
}

TEST(SameUnit, TheRuleCaseByCase) {
    const struct {
        const char* why;
        Sighting a, b;
        bool same;
    } cases[] = {
        {"moved to another port, found by its serial", At("1-2", "S"), At("1-5", "S"), true},
        {"another unit in its port", At("1-2", "S"), At("1-2", "T"), false},
        {"its serial not read this time", At("1-2", "S"), At("1-2", ""), true},
        {"twins, told by their ports", At("1-2", "S", true), At("1-3", "S", true), false},
        {"a twin's serial on our port", At("1-2", "S", true), At("1-2", "S"), true},
        {"a shared serial on another port", At("1-2", "S", true), At("1-5", "S"), false},
        {"no serials, one port", At("1-2", ""), At("1-2", ""), true},
        {"no serials, two ports", At("1-2", ""), At("1-3", ""), false},
        {"no ports (Wine), one serial", At("", "S"), At("", "S"), true},
        {"no ports, two serials", At("", "S", false, "p"), At("", "T", false, "p"), false},
        {"nothing known, one interface", At("", "", false, "p"), At("", "", false, "p"), true},
        {"nothing known, two interfaces", At("", "", false, "p"), At("", "", false, "q"), false},
        {"nothing known at all", At("", ""), At("", ""), false},
        {"a port against none: the path", At("1-2", "", false, "p"), At("", "", false, "q"),
         false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SameUnit(c.a, c.b), c.same) << c.why;
        EXPECT_EQ(SameUnit(c.b, c.a), c.same) << c.why << " (the other way round)";
    }
}

TEST(SameUnit, ASerialIsSharedOnlyWithAnotherPort) {
    std::vector<Sighting> listed = {At("1-2", "S"), At("1-2", "S"), At("1-3", "S"),
                                    At("1-4", "T"), At("", "U"), At("", "U")};
    MarkSharedSerials(listed);
    const std::vector<bool> shared = {true, true, true, false, false, false};
    for (std::size_t i = 0; i < listed.size(); ++i) EXPECT_EQ(listed[i].serial_shared, shared[i]) << i;
    // Two interfaces of one unit share its port, so its serial still names it.
    listed.pop_back();
    listed.erase(listed.begin() + 2);
    MarkSharedSerials(listed);
    EXPECT_FALSE(listed[0].serial_shared);
}

TEST(UnitClaimKeys, EveryKeyThatNamesTheUnit) {
    const struct {
        Sighting unit;
        std::vector<std::string> keys;
    } cases[] = {
        {At("1-2.3", "SN 7", false, "/dev/hidraw0"), {"port-1-2.3", "serial-SN_207"}},
        {At("1-2", "S", true), {"port-1-2"}},  // a twin's serial names neither
        {At("1-2.3", "", false, "/dev/hidraw0"), {"port-1-2.3"}},
        {At("", "SN 7", false, "/dev/hidraw0"), {"serial-SN_207"}},
        {At("", "", false, "hid#a_b"), {"path-hid_23a_5fb"}},
    };
    for (const auto& c : cases) EXPECT_EQ(UnitClaimKeys(c.unit), c.keys) << c.unit.path;
    // Unplugged, a unit is named by its serial alone, and only while the serial names it.
    EXPECT_EQ(UnitClaimKeysAway(At("1-2", "S")), std::vector<std::string>{"serial-S"});
    EXPECT_TRUE(UnitClaimKeysAway(At("1-2", "S", true)).empty());
    EXPECT_TRUE(UnitClaimKeysAway(At("1-2", "")).empty());
    // Distinct units, distinct names, even where the bytes differ only outside [A-Za-z0-9.-].
    EXPECT_NE(UnitClaimKeys(At("", "", false, "a/b")), UnitClaimKeys(At("", "", false, "a_b")));
}

// The two programs of the twin fault: one took the unit by its port while its twin was there,
// the other sees it alone later. They meet on its port's key; twins never meet.
TEST(UnitClaimKeys, ProgramsThatCouldWriteToOneUnitMeet) {
    const auto meet = [](const Sighting& a, const Sighting& b) {
        for (const std::string& k : UnitClaimKeys(a)) {
            for (const std::string& l : UnitClaimKeys(b)) {
                if (k == l) return true;
            }
        }
        return false;
    };
    EXPECT_TRUE(meet(At("1-2", "S", true), At("1-2", "S")));   // twin gone meanwhile
    EXPECT_TRUE(meet(At("1-2", ""), At("1-2", "S")));          // serial read by one only
    EXPECT_TRUE(meet(At("1-2", "S"), At("1-5", "S")));         // moved to another port
    EXPECT_FALSE(meet(At("1-2", "S", true), At("1-3", "S", true)));  // twins
    EXPECT_FALSE(meet(At("1-2", "S"), At("1-3", "T")));
}

}  // namespace
}  // namespace lumo
