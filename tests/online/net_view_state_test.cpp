#include "online/net_view_state.h"

#include <gtest/gtest.h>

namespace zantor {
namespace {

struct Case {
  const char* name;
  ViewState state;
  bool hasMedium;
  bool mediumBusy;
  ControlStates expected;
  bool cardRefused = false;
};

// account, serial, login shown, login enabled, update shown, update enabled, progress
const Case kCases[] = {
    {"Idle", ViewState::Idle, true, false, {true, true, true, true, false, false, false}},
    {"IdleWhileMediumBusy",
     ViewState::Idle,
     true,
     true,
     {true, true, true, true, false, false, false}},
    {"LoggingIn",
     ViewState::LoggingIn,
     true,
     false,
     {false, false, true, false, false, false, false}},
    {"ListShown",
     ViewState::ListShown,
     true,
     false,
     {false, true, false, false, true, true, false}},
    {"ListShownOnARefusedCard",
     ViewState::ListShown,
     true,
     false,
     {false, true, false, false, true, false, false},
     true},
    {"IdleOnARefusedCard",
     ViewState::Idle,
     true,
     false,
     {true, true, true, true, false, false, false},
     true},
    {"ListShownWhileMediumBusy",
     ViewState::ListShown,
     true,
     true,
     {false, true, false, false, true, false, false}},
    {"Transferring",
     ViewState::Transferring,
     true,
     false,
     {false, false, false, false, true, false, true}},
    {"FinishingInstalls",
     ViewState::FinishingInstalls,
     true,
     false,
     {false, false, false, false, true, false, true}},
    {"NoMediumIdle",
     ViewState::Idle,
     false,
     false,
     {true, true, false, false, false, false, false}},
    {"NoMediumListShown",
     ViewState::ListShown,
     false,
     false,
     {true, true, false, false, false, false, false}},
};

class ControlsForTest : public testing::TestWithParam<Case> {};

TEST_P(ControlsForTest, MatchesTheStateTable) {
  const Case& c = GetParam();
  const ControlStates got = ControlsFor(c.state, c.hasMedium, c.mediumBusy, c.cardRefused);
  EXPECT_EQ(got.accountEnabled, c.expected.accountEnabled);
  EXPECT_EQ(got.serialEnabled, c.expected.serialEnabled);
  EXPECT_EQ(got.loginShown, c.expected.loginShown);
  EXPECT_EQ(got.loginEnabled, c.expected.loginEnabled);
  EXPECT_EQ(got.updateShown, c.expected.updateShown);
  EXPECT_EQ(got.updateEnabled, c.expected.updateEnabled);
  EXPECT_EQ(got.progressShown, c.expected.progressShown);
}

// The case name becomes part of the test name, so it must be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(States, ControlsForTest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

// FinishingInstalls belongs with Transferring here as it does in the table, where both show
// progress and keep the update button disabled.
TEST(ViewState, OnlyTransfersAskBeforeClosing) {
  EXPECT_FALSE(IsTransferState(ViewState::Idle));
  EXPECT_FALSE(IsTransferState(ViewState::LoggingIn));
  EXPECT_FALSE(IsTransferState(ViewState::ListShown));
  EXPECT_TRUE(IsTransferState(ViewState::Transferring));
  EXPECT_TRUE(IsTransferState(ViewState::FinishingInstalls));
}

}  // namespace
}  // namespace zantor
