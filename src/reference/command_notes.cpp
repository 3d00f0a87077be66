// The notes of the command reference (docs/commands.md, qorvan-backend-commands(7)): what
// each command prints and which of its values are hexadecimal text. The options, their help
// texts and defaults come from the command tree itself.
#include "reference/command_notes.hpp"

namespace qorvan::reference {

// The vector is a function-local static, built once on the first call and kept until the program
// ends. gen_command_reference copies each text into a map keyed by group name, so the order here
// does not matter. If two entries share a name, the later one wins. A group of the command tree
// without an entry gets no text, and an entry naming no group is never looked up.
const std::vector<GroupNote>& group_notes() {
    // Each entry pairs a group name, exactly as the command tree spells it, with one paragraph.
    // The generator writes that paragraph verbatim into the Markdown file and passes it through
    // roff_line for the manual page. roff_line turns every '-' into \- and every backslash into \e
    // but leaves line breaks alone, so a text must stay on one line, or the manual page would
    // receive a line that was never escaped. The C++ escapes \" appear as plain double quotes in
    // both outputs, next to the single-quoted record notation.
    static const std::vector<GroupNote> notes = {
        {"device",
         "The commands find the key themselves: the smart-card reader first or the FIDO HID "
         "interface, as each command says. No key is opened by the command loop."},
        {"fido",
         "The key is the one FIDO HID device of the maker found (the machine-wide virtual key's "
         "node included). A key's refusal is printed as the CTAP error: SW is the CTAP code in "
         "hex, e.g. {'SW': '31', 'INFO': 'PIN Invalid.'}. Any other failure prints an empty "
         "record {}. The PINs of set-pin, change-pin, get-resident-credentials and "
         "delete-resident-credential are hex text: each pair of hex digits is one character of "
         "the PIN (\"31323334\" is the PIN 1234); the fingerprint commands take the PIN as "
         "typed."},
        {"u2f",
         "The key is opened over its FIDO HID interface with the FIDO application selected."},
        {"otp",
         "The key is opened over the smart-card reader with the OTP application selected, else "
         "over the FIDO HID interface. Credential names, keys (secrets) and challenges are hex "
         "text (the command line is lower-cased, so a name keeps its case only this way); "
         "records show names as upper-case hex. Slots: 0, 1, and 240 (the default slot). A bad "
         "option value prints an error record such as {'SW': '80900000', 'INFO': 'name "
         "error.'} and sends nothing."},
        {"ndef",
         "The key is opened over the smart-card reader with the NDEF application selected, else "
         "over the FIDO HID interface."},
        {"piv",
         "The key is opened over the smart-card reader with the PIV application selected. SLOT "
         "is a hex slot number (9a, 9c, 9d, 9e, 82 to 95, f9). The management key is 48 hex "
         "digits (24 bytes, three-key 3DES); PIN and PUK are typed as they are (up to 8 "
         "characters). Commands that exchange data print one status record per exchange "
         "before their final record. File arguments keep the case they were typed in; \"-\" is "
         "standard input or output. A failure prints an error record with its reason."},
        {"monitor",
         "No key is opened by the command loop, and the loop does not take the cross-process "
         "lock for these lines."},
        {"qr", "Reads the primary screen of the X11 display in DISPLAY; no key is used."},
        {"batch", "Reads a seed file through the seed library libqzauthng; no key is used."},
    };
    // The returned reference stays valid for the whole run because the vector is static and never
    // modified after it is built.
    return notes;
}

// Each path must equal the tree's group name, one space and the command name, character for
// character, because gen_command_reference builds the same string from the tree and looks it up.
// The tree's names mix hyphens and underscores (set-pin next to get_pin_retries), so a note must
// copy the spelling exactly. A mismatch is reported twice, as a command without a note and as a
// note without a command, and the generator then exits with 1 without writing either file. A
// duplicate path overwrites the earlier note in the generator's map.
const std::vector<CommandNote>& command_notes() {
    // Each entry holds the path, then the prints text, then the hex text. An empty hex text means
    // the generator writes no "Hex text" line for that command in either output. Both texts go
    // through roff_line for the manual page, so they must stay on one line and may contain dashes
    // and quotes freely. The // group markers only group entries for the reader. The output order
    // follows the command tree, not this list.
    static const std::vector<CommandNote> notes = {
        // device
        {"device list",
         "{'SW': '9000', 'DATA': {'TRANSPORT': 'CCID+FIDO+OTP', 'APPLICATION': "
         "'FIDO2U2F+NDEF+OPENPGP+OTP+PIV'}}: the interfaces and applications found, names "
         "joined by \"+\" in text order; empty texts without a key.",
         ""},
        {"device send_apdu",
         "{'SW': '9000', 'INFO': RESPONSE} with the response bytes as upper-case hex, or the "
         "status record of the key's status word (response not shown); without a key "
         "{'SW': '80900001', 'INFO': 'No QzKey found on external reader.'}, with several "
         "{'SW': '80900003', ...}.",
         "-c: the whole APDU (blanks are removed), e.g. \"00a4040008a0000006472f0001\"."},
        {"device get_transport", "Nothing.", ""},
        {"device set_transport",
         "{'SW': '9000'} once the key took the switch (it then reconnects with its new "
         "interfaces); {'SW': '80900000'} when no interface took it.",
         "-s: the interface set as two hex digits: 10 OTP, 20 FIDO, 30 OTP+FIDO, 40 CCID, 50 "
         "OTP+CCID, 60 FIDO+CCID, 70 (and anything else) all three."},
        {"device set_application",
         "{'SW': '9000'}, or {'SW': '6A82'} when an application to switch on is missing.",
         "-s is a decimal bit mask: 16 NDEF, 8 OpenPGP, 4 PIV on; the low two bits give the "
         "FIDO state (0 off, 1 FIDO2, 2 U2F, 3 both)."},
        // fido
        {"fido info",
         "{'SW': '80900000', 'INFO': INFO} (SW 80900000 also on success), INFO being the "
         "authenticator information as a map from member names (with their numbers) to "
         "values.",
         ""},
        {"fido reset",
         "{'SW': '9000'} once the key reset its FIDO application (the key may ask for a touch "
         "or a recent power-up); a CTAP error otherwise.",
         ""},
        {"fido get_pin_retries",
         "{'SW': '9000', 'INFO': (RETRIES, POWER_CYCLE)} (POWER_CYCLE True, False or None); "
         "{'SW': '35', 'INFO': 'No PIN has been set.'} on a key without a PIN.",
         ""},
        {"fido set-pin", "{'SW': '9000'}; {} for a PIN under four characters.", "-p: the PIN."},
        {"fido change-pin",
         "{'SW': '9000'}; a wrong old PIN gives {'SW': '31', 'INFO': 'PIN Invalid.'}.",
         "-p and -n: the PINs."},
        {"fido get-resident-credentials",
         "{'SW': '9000', 'DATA': [{'USER_NAME': ..., 'RP_ID': ..., 'CREDENTIAL_ID': ..., "
         "'CREDENTIAL_TYPE': 'public-key'}, ...]}; SW alone when there is none.",
         "-p: the PIN; CREDENTIAL_ID is shown as upper-case hex."},
        {"fido delete-resident-credential", "{'SW': '9000'}, also when no credential matched.",
         "-p: the PIN; -i: the credential ID (as listed by get-resident-credentials). -t is "
         "the type text, e.g. public-key."},
        {"fido enrollment-begin",
         "{'SW': '9000', 'DATA': [{'TEMPLATE_ID': b'01'}, {'REMAINING': 4}, {'STATUS': "
         "<FEEDBACK.FP_GOOD: 0>}]} once the key took the first sample (touch the sensor).",
         "TEMPLATE_ID holds the template ID's hex digits, to be passed to enrollment-next."},
        {"fido enrollment-next",
         "{'SW': '9000', 'DATA': [{'REMAINING': N}, {'STATUS': <FEEDBACK.NAME: N>}]}; SW 36 "
         "without the token of an earlier enrollment-begin; {} on a key without a fingerprint "
         "sensor.",
         "-i: the template ID."},
        {"fido enumerate",
         "{'SW': '9000', 'DATA': [{'TEMP_NAME': ...}, ...]}; SW alone without fingerprints.", ""},
        {"fido remove-enrollment", "{'SW': '9000'}.", "-i: the template ID."},
        {"fido cancel-enrollment", "{'SW': '9000'}.", ""},
        {"fido verify-enrollment", "{'SW': '9000'}.", ""},
        {"fido get_application",
         "{'SW': '9000', 'DATA': [{'APPSTATE': 3}]} (0 OFF, 1 U2F, 2 FIDO2, 3 FIDO2U2F).", ""},
        {"fido set_application", "The status record, {'SW': '9000'} on success.", ""},
        // u2f
        {"u2f get_application",
         "{'SW': '9000', 'DATA': [{'APPSTATE': 3}]} (0 OFF, 1 U2F, 2 FIDO2, 3 FIDO2U2F).", ""},
        {"u2f set_application", "The status record, {'SW': '9000'} on success.", ""},
        // otp
        {"otp list",
         "{'SW': '9000', 'INFO': 'slot_1slot_2slot_default', 'DATA': [{...}, ...]}: INFO names "
         "the slots that answered, DATA holds one map per credential (slot, type, hash, "
         "name).",
         "Names in DATA."},
        {"otp put",
         "The status record, {'SW': '9000'} on success; messages: \"slot must be in [0, 1, "
         "240].\", \"key error.\", \"hash_algorithm must be in ['SHA1', 'SHA256'].\", \"type "
         "must be in [...].\", \"digits must be in [6, 8].\", \"name error.\".",
         "-k: the secret; -n: the name (e.g. 616c696365 for \"alice\")."},
        {"otp delete", "The status record; \"slot must be in ...\", \"name error.\".",
         "-n: the name."},
        {"otp reset", "The status record.", ""},
        {"otp swap", "The status record.", ""},
        {"otp set_default", "The status record; \"slot must be in ...\", \"name error.\".",
         "-n: the name."},
        {"otp get_default",
         "The status record, with DATA = the name of the slot's default credential when it has "
         "one.",
         "DATA: the name."},
        {"otp set_language",
         "The status record; \"country error.\" for a country other than en or fr.", ""},
        {"otp calc",
         "{'SW': '9000', 'INFO': CODE}: for HOTP and TOTP the ASCII codes of the code's digits "
         "(\"313233343536\" is 123456), for the other types the key's answer; \"challenge "
         "error.\" and the TOTP time messages as error records.",
         "-n: the name; -c: the challenge of CHALLENGE_RESPONSE. For TOTP -c is the moment "
         "'Y-M-D h:m:s' (UTC+8 wall-clock time, quoted), not hex. INFO is hex."},
        {"otp get_application", "{'SW': '9000', 'DATA': [{'APPSTATE': 1}]} (1 ON, 0 OFF).", ""},
        {"otp set_application", "The status record, {'SW': '9000'} on success.", ""},
        // ndef
        {"ndef get_application", "{'SW': '9000', 'DATA': [{'APPSTATE': 1}]} (1 ON, 0 OFF).", ""},
        {"ndef set_application", "The status record, {'SW': '9000'} on success.", ""},
        // piv
        {"piv select", "One diagnostic line \"result [...], sw...\" and no record.", ""},
        {"piv reset", "The status record of RESET.", ""},
        {"piv change-pin",
         "The status record, e.g. {'SW': '63C2', 'INFO': 'Verify failed. Wrong current PIN,2 "
         "tries left.'}.",
         ""},
        {"piv change-puk", "The status record.", ""},
        {"piv change-management-key", "The status record.", "-k and -n: 48 hex digits."},
        {"piv generate-key",
         "The status record of the generation, then {'SW': '9000'}; the public key is written "
         "to PUBLIC-KEY.",
         "SLOT; -k."},
        {"piv import-key", "The status record of the import, then {'SW': '9000'}.", "SLOT; -k."},
        {"piv import-certificate", "The status record of PUT DATA, then {'SW': '9000'}.",
         "SLOT; -k."},
        {"piv export-certificate",
         "The status record of GET DATA, then {'SW': '9000'}; the certificate is written to "
         "CERTIFICATE.",
         "SLOT."},
        {"piv delete-certificate", "The status record of PUT DATA, then {'SW': '9000'}.",
         "SLOT; -k."},
        {"piv generate-certificate",
         "The status records of the signing and of PUT DATA, then {'SW': '9000'}.", "SLOT; -k."},
        {"piv generate-csr",
         "The status record of the signing, then {'SW': '9000'}; the request is written to CSR.",
         "SLOT."},
        {"piv read-object",
         "{'SW': '9000', 'DATA': [{'ISSUER': ..., 'SBJECT': ..., 'VALIDITY': ...}]} for the "
         "certificate in SLOT.",
         "SLOT."},
        {"piv has_fingerprint",
         "{'SW': '9000', 'INFO': '1'} for a key with a fingerprint sensor, '0' without.", ""},
        {"piv set_biopolicy", "The status record.", "SLOT."},
        {"piv set_cachedtime", "The status record.", ""},
        {"piv get_application", "{'SW': '9000', 'DATA': [{'APPSTATE': 1}]} (1 ON, 0 OFF).", ""},
        {"piv set_application", "The status record, {'SW': '9000'} on success.", ""},
        // monitor
        {"monitor start",
         "Nothing itself. The monitor then prints, on its own schedule: {'SW': '80900002', "
         "'INFO': ''} when a key arrives (also for a key already attached), {'SW': '80900001', "
         "'INFO': 'No QzKey found on external reader.'} when the last one leaves, {'SW': "
         "'80900003', 'INFO': 'Multiple QzKeys on external readers detected.'} for several.",
         ""},
        {"monitor stop", "Nothing.", ""},
        {"monitor deviceinfo",
         "{'SW': '9000', 'DATA': {'NAME': ..., 'MODULE': ..., 'TRANSPORT': ..., "
         "'APPLICATION': ..., 'PID': ..., 'SERIAL_NUMBER': ..., 'COS_VERSION': ...}}, or "
         "nothing when no known key is attached.",
         ""},
        // qr
        {"qr scan",
         "{'SW': '9000', 'INFO': '', 'DATA': {'type': 'TOTP', 'header': ..., 'secret': ..., "
         "'issuer': ..., 'algorithm': 'SHA1', 'digits': '6', 'period': '30'}} for one otpauth "
         "code; otherwise SW 80900000, DATA '' and INFO \"No valid QR code scanned\", \"Scan "
         "to multiple valid QR codes\" or why the screen could not be captured or decoded.",
         "DATA secret: the decoded secret, ready for otp put -k."},
        // batch
        {"batch seed",
         "{'SW': '9000', 'DATA': [{'type': 'TOTP', 'hash': 'SHA1', 'name': ..., 'key': ..., "
         "'digits': '6', 'period': '30'}, ...]}: the accounts for otp put; \"Init seed file "
         "error\" when the file, key or password does not fit.",
         "DATA key: the secret, ready for otp put -k."},
    };
    // The generator keeps pointers to these elements in its map. That is sound only because the
    // static vector is never resized or changed after this first construction.
    return notes;
}

}  // namespace qorvan::reference
