// Running `piv` command bodies on a scripted or software card in the tests: a session
// that keeps the printed records, and the card's good credentials.
#pragma once

#include <string>
#include <vector>

#include "card.hpp"
#include "qorvan/front/record.hpp"

namespace piv_test {

using qorvan::Record;
using qorvan::repr;

/// The start of a refusal record of the `piv` commands.
inline const std::string kErr = "{'SW': '80900000', 'INFO': ";

/// A session on `card` that keeps the printed records and answers every prompt with "".
struct OnCard {
    explicit OnCard(ScriptedCard& c)
        : card(c), s(
                       c, [this](const Record& r) { printed.push_back(repr(r)); },
                       [](const std::string&) { return ""; }) {}
    ScriptedCard& card;
    std::vector<std::string> printed;
    piv::Session s;
};

/// The software card's PIN and management key.
inline piv::AuthOptions good_auth() { return {kPin, kManagementKey}; }

}  // namespace piv_test
