// The simulated PIV application's data objects: GET DATA and PUT DATA.
#include "sim/card/piv_applet_parts.hpp"
#include "sim/card/status_words.hpp"

namespace qz::sim {

using namespace piv_parts;

// ---------------------------------------------------------------- data objects

Response PivApplet::get_data(const Apdu& a) {
    // GET DATA accepts only P1/P2 3F FF. The data field must be exactly one TLV with tag 5C, and
    // its one-to-three-byte value names the object through object_id.
    if (a.p1 != 0x3F || a.p2 != 0xFF) return {{}, sw::INCORRECT_P1P2};
    const auto t = parse_tlvs(a.data);
    if (!t || t->size() != 1 || (*t)[0].tag != 0x5C || (*t)[0].value.empty() ||
        (*t)[0].value.size() > 3)
        return {{}, sw::WRONG_DATA};
    const std::uint32_t id = object_id((*t)[0].value);
    auto it = state_.objects.find(id);
    // This check comes before the PIN check, so an object never written, or deleted by an empty
    // PUT DATA, answers FILE_NOT_FOUND whether or not the PIN was verified.
    if (it == state_.objects.end()) return {{}, sw::FILE_NOT_FOUND};
    if (pin_protected(id) && !pin_verified_) return {{}, sw::SECURITY_NOT_SATISFIED};
    // The discovery and BIT objects come back under their own tag. Every other object is wrapped
    // in a 53 TLV, the same wrapper put_data strips off when writing.
    return {tlv(id == OBJ_DISCOVERY ? OBJ_DISCOVERY
                : id == OBJ_BIT     ? OBJ_BIT
                                    : 0x53,
                it->second),
            sw::OK};
}

Response PivApplet::put_data(const Apdu& a, KeyServices& key) {
    if (a.p1 != 0x3F || a.p2 != 0xFF) return {{}, sw::INCORRECT_P1P2};
    // Writing needs admin_, and this is checked before the data field is parsed.
    if (!admin_) return {{}, sw::SECURITY_NOT_SATISFIED};
    const auto t = parse_tlvs(a.data);
    if (!t || t->empty()) return {{}, sw::WRONG_DATA};
    std::uint32_t id = 0;
    const Bytes* content = nullptr;
    const Tlv& first = (*t)[0];
    if (t->size() == 1 && (first.tag == OBJ_DISCOVERY || first.tag == OBJ_BIT)) {
        id = first.tag;  // these two objects are written as themselves
        content = &first.value;
    } else if (t->size() == 2 && first.tag == 0x5C && (*t)[1].tag == 0x53 && !first.value.empty() &&
               first.value.size() <= 3) {
        id = object_id(first.value);
        content = &(*t)[1].value;
    } else {
        return {{}, sw::WRONG_DATA};
    }
    if (!known_object(id)) return {{}, sw::WRONG_DATA};
    // Deleting an object that is not stored still answers OK and saves.
    if (content->empty()) {  // an empty object deletes it
        state_.objects.erase(id);
        key.save();
        return {{}, sw::OK};
    }
    // used adds the new content to every other stored object, so rewriting an object counts only
    // its new size. With stored objects of 1000 and 500 bytes, replacing the 500-byte one with 700
    // bytes gives used = 1700.
    std::size_t used = content->size();
    for (const auto& [other, v] : state_.objects)
        if (other != id) used += v.size();
    if (content->size() > kMaxObject || used > kMaxStorage) return {{}, sw::NOT_ENOUGH_MEMORY};
    state_.objects[id] = *content;
    key.save();
    return {{}, sw::OK};
}

}  // namespace qz::sim
