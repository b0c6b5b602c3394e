// Work finished in arrival order per key, whatever order the answers come in.
#include "ztlogin/src/arrival_order.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

// Three pieces of one key answered in every order: after each answer exactly the longest answered
// run from the first arrival is finished, in arrival order, each with its own answer.
TEST(ArrivalOrder, EveryAnswerOrderFinishesInArrivalOrder) {
    std::vector<int> answerOrder{0, 1, 2};
    do {
        ArrivalOrder<int> order;
        std::vector<int> finished;
        std::vector<std::function<void(int)>> answer;
        for (int i = 0; i < 3; ++i)
            answer.push_back(order.add(7, [&finished, i](const int& value) {
                EXPECT_EQ(value, 100 + i);
                finished.push_back(i);
            }));
        std::vector<bool> answered(3, false);
        for (const int i : answerOrder) {
            answer[i](100 + i);
            answered[i] = true;
            const auto run = std::find(answered.begin(), answered.end(), false) - answered.begin();
            std::vector<int> expected(run);
            for (int k = 0; k < run; ++k) expected[k] = k;
            EXPECT_EQ(finished, expected) << "answered " << i;
        }
        EXPECT_EQ(order.waitingKeys(), 0u);
    } while (std::next_permutation(answerOrder.begin(), answerOrder.end()));
}

// One key waiting holds up nobody else; a key whose work is done starts afresh.
TEST(ArrivalOrder, KeysWaitOnlyForTheirOwnWork) {
    ArrivalOrder<std::string> order;
    std::vector<std::string> finished;
    const auto note = [&finished](const std::string& text) { finished.push_back(text); };
    auto slow = order.add(1, note);
    auto other = order.add(2, note);
    auto behind = order.add(1, note);
    other("2 first");
    behind("1 second");
    EXPECT_EQ(finished, std::vector<std::string>{"2 first"});
    EXPECT_EQ(order.waitingKeys(), 1u);
    slow("1 first");
    EXPECT_EQ(finished, (std::vector<std::string>{"2 first", "1 first", "1 second"}));
    EXPECT_EQ(order.waitingKeys(), 0u);

    order.add(1, note)("1 again");
    EXPECT_EQ(finished.back(), "1 again");
}

}  // namespace
