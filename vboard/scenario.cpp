/*
 * Turns a scenario's JSON text into a checked Scenario, and a Scenario into chips and timed
 * actions on a Board. Text passes through a nesting check, the JSON parser, a search for repeated
 * keys and then parse_document(), which reads the chips before the events because events refer to
 * them. Faults in the content leave as ValueErrors that name the source and, where known, the
 * place in the document. apply_scenario() relies on those checks and reads event arguments without
 * repeating them, so a rule loosened in check_event() has to be matched there.
 */
#include "vboard/scenario.hpp"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <set>

#include <fmt/format.h>

#include <vantrel/errors.hpp>
#include <vantrel/platform/files.hpp>

#include "vboard/cues.hpp"

namespace vantrel::vboard {

using nlohmann::json;

namespace {

// A fault at `where` in the document; parse_scenario() puts the source's name in front.
[[noreturn]] void fault(const std::string& where, const std::string& what) {
    // An empty `where` means the document itself, so the message then stands without a place.
    throw ValueError(where.empty() ? what : where + ": " + what);
}

std::string type_name(const json& v) { return v.type_name(); }

// The result refers into `obj`, so it is valid only as long as that document lives.
const json& member(const json& obj, const std::string& key, const std::string& where) {
    auto it = obj.find(key);
    if (it == obj.end()) fault(where, fmt::format("\"{}\" is missing", key));
    return *it;
}

// Refusing unknown keys turns a misspelt optional key into an error instead of a silently used
// default. A new key must therefore be added both to the caller's list and to the code that reads
// it.
void only_keys(const json& obj, std::initializer_list<const char*> allowed, const std::string& where) {
    for (auto it = obj.begin(); it != obj.end(); ++it) {
        bool known = false;
        for (const char* a : allowed) known = known || it.key() == a;
        if (!known) fault(where, fmt::format("unknown key \"{}\"", it.key()));
    }
}

// Both bounds are inclusive. 4.0 is refused, as JSON numbers with a fraction part are floats. An
// unsigned number too large for long long turns negative in the conversion and then fails the
// range test, as long as `lo` is 0 or more.
long long as_int(const json& v, const std::string& where, long long lo, long long hi) {
    if (!v.is_number_integer()) fault(where, fmt::format("expected a whole number, found {}", v.dump()));
    const long long x = v.get<long long>();
    if (x < lo || x > hi) fault(where, fmt::format("{} is out of range ({} to {})", x, lo, hi));
    return x;
}

// Whole numbers are accepted too and converted, so "power": 13 works as well as 13.0.
double as_number(const json& v, const std::string& where) {
    if (!v.is_number()) fault(where, fmt::format("expected a number, found {}", v.dump()));
    const double x = v.get<double>();
    if (!std::isfinite(x)) fault(where, fmt::format("{} is not a finite number", v.dump()));
    return x;
}

double as_celsius(const json& v, const std::string& where) {
    const double celsius = as_number(v, where);
    if (celsius < kAbsoluteZeroCelsius) {
        fault(where, fmt::format("{} C is below absolute zero ({} C)", celsius, kAbsoluteZeroCelsius));
    }
    return celsius;
}

bool as_bool(const json& v, const std::string& where) {
    if (!v.is_boolean()) fault(where, fmt::format("expected true or false, found {}", v.dump()));
    return v.get<bool>();
}

const json& as_object(const json& v, const std::string& where) {
    if (!v.is_object()) fault(where, fmt::format("expected an object, found {}", type_name(v)));
    return v;
}

// Only the model and the address are required; any other key left out keeps the default ChipConfig
// gives it. The ranges of as_int() make the narrowing casts lossless.
ChipConfig parse_chip(const json& c, const std::string& where) {
    as_object(c, where);
    only_keys(c,
              {"model", "address", "vendor_id", "firmware_revision", "firmware_micro_version", "chip_revision",
               "auto_pin", "vpwr", "temperature", "in_bootloader"},
              where);
    ChipConfig cfg;
    const json& model = member(c, "model", where);
    if (!model.is_string()) fault(where + ".model", fmt::format("expected a text, found {}", model.dump()));
    // parse_model() knows nothing of the document, so its message is thrown again with the place
    // in front.
    try {
        cfg.model = parse_model(model.get<std::string>());
    } catch (const ValueError& e) {
        fault(where + ".model", e.what());
    }
    cfg.address = static_cast<int>(as_int(member(c, "address", where), where + ".address", 0, 127));
    if (c.contains("vendor_id")) cfg.vendor_id = static_cast<std::uint8_t>(as_int(c["vendor_id"], where + ".vendor_id", 0, 255));
    if (c.contains("firmware_revision")) {
        cfg.firmware_revision = static_cast<std::uint8_t>(as_int(c["firmware_revision"], where + ".firmware_revision", 0, 255));
    }
    if (c.contains("firmware_micro_version")) {
        cfg.firmware_micro_version =
            static_cast<std::uint8_t>(as_int(c["firmware_micro_version"], where + ".firmware_micro_version", 0, 255));
    }
    if (c.contains("chip_revision")) {
        cfg.chip_revision = static_cast<std::uint8_t>(as_int(c["chip_revision"], where + ".chip_revision", 0, 255));
    }
    if (c.contains("auto_pin")) cfg.auto_pin = as_bool(c["auto_pin"], where + ".auto_pin");
    if (c.contains("in_bootloader")) cfg.in_bootloader = as_bool(c["in_bootloader"], where + ".in_bootloader");
    if (c.contains("vpwr")) {
        cfg.vpwr = as_number(c["vpwr"], where + ".vpwr");
        if (cfg.vpwr < 0.0) fault(where + ".vpwr", fmt::format("{} V is below 0", cfg.vpwr));
    }
    if (c.contains("temperature")) cfg.temperature = as_celsius(c["temperature"], where + ".temperature");
    return cfg;
}

// Typical draw of a PD whose scenario line gives no power: half of what its class allows.
double default_power(const Pd& pd) {
    constexpr double half[9] = {6.5, 1.92, 3.25, 6.5, 12.75, 20.0, 25.5, 31.0, 35.65};
    // A dual-signature PD adds up its two pairsets, so "3d" draws 6.5 + 6.5 = 13 W. The index is
    // held at 4 for each pairset; a single-signature class, 0 to 8, indexes all nine entries
    // directly.
    if (pd.dual_signature()) return half[std::min(pd.pairset_class(0), 4)] + half[std::min(pd.pairset_class(1), 4)];
    return half[pd.pd_class()];
}

// The chip an event names (by the address of its quad 0), or the first chip.
const ChipConfig& event_chip(const json& args, const std::vector<ChipConfig>& chips, const std::string& where) {
    // front() needs a non-empty list, which parse_document() ensures before it reads any event.
    // apply_scenario() makes the same choice of default chip, and the two must agree, or a port
    // would be checked against one chip and used on another.
    if (!args.contains("chip")) return chips.front();
    const long long addr = as_int(args["chip"], where + ".chip", 0, 127);
    for (const auto& c : chips) {
        if (c.address == addr) return c;
    }
    fault(where + ".chip", fmt::format("no chip at {} (0x{:02x})", addr, addr));
}

// The number of ports depends on the model, so the chip has to be found first: port 5 is refused
// on a PX8812 and accepted on the other models.
int event_port(const json& args, const ChipConfig& chip, const std::string& where) {
    const json& v = member(args, "port", where);
    if (!v.is_number_integer()) fault(where + ".port", fmt::format("expected a whole number, found {}", v.dump()));
    const long long port = v.get<long long>();
    const int ports = chip.model == Model::PX8812 ? 4 : 8;
    if (port < 0 || port >= ports) {
        fault(where + ".port", fmt::format("{} is not a port of the {} at {} (0 to {})", port, model_name(chip.model),
                                           chip.address, ports - 1));
    }
    return static_cast<int>(port);
}

// The fault a "chip_fault" event names, as the one flag it sets.
ChipFaults chip_fault_of(const json& args, const std::string& where) {
    const json& v = member(args, "fault", where);
    // A value that is not a string becomes an empty name, matches none of the faults and ends in
    // the message below, which shows the value as it was written.
    const std::string name = v.is_string() ? v.get<std::string>() : std::string();
    ChipFaults f;
    if (name == "no_ack") {
        f.no_ack = true;
    } else if (name == "reset") {
        f.held_in_reset = true;
    } else if (name == "garbage") {
        f.garbage = true;
    } else {
        fault(where + ".fault", fmt::format("expected \"no_ack\", \"reset\" or \"garbage\", found {}", v.dump()));
    }
    return f;
}

// `faults` with the flags of `change` set (on) or cleared (off).
ChipFaults combine(ChipFaults faults, const ChipFaults& change, bool on) {
    // Flags that `change` leaves unset keep their state, so ending a "garbage" fault does not end
    // a "no_ack" fault that is still running on the same chip.
    if (change.no_ack) faults.no_ack = on;
    if (change.held_in_reset) faults.held_in_reset = on;
    if (change.garbage) faults.garbage = on;
    return faults;
}

// Runs every check on an event's arguments at load time, so that a bad value is reported with its
// place before a board is built. An action from the extensions matches no branch and passes
// through unchecked here.
void check_event(const ScenarioEvent& ev, const std::vector<ChipConfig>& chips, const std::string& where) {
    const std::string at = where + "." + ev.action;
    if (ev.action == "plug") {
        as_object(ev.args, at);
        only_keys(ev.args,
                  {"chip", "port", "class", "power", "signature", "resistance", "capacitance", "four_pair", "autoclass",
                   "class_fault"},
                  at);
        event_port(ev.args, event_chip(ev.args, chips, at), at);
        // Called for its checks alone. The PD is built again from the same arguments when the
        // scenario is applied.
        pd_from_json(ev.args, at);
    } else if (ev.action == "pull") {
        as_object(ev.args, at);
        only_keys(ev.args, {"chip", "port"}, at);
        event_port(ev.args, event_chip(ev.args, chips, at), at);
    } else if (ev.action == "temperature") {
        as_object(ev.args, at);
        only_keys(ev.args, {"chip", "celsius"}, at);
        // The chip found is not needed, but the call refuses an address that no chip has.
        event_chip(ev.args, chips, at);
        as_celsius(member(ev.args, "celsius", at), at + ".celsius");
    } else if (ev.action == "supply") {
        as_object(ev.args, at);
        only_keys(ev.args, {"chip", "volts"}, at);
        event_chip(ev.args, chips, at);
        const double v = as_number(member(ev.args, "volts", at), at + ".volts");
        if (v < 0.0) fault(at + ".volts", fmt::format("{} V is below 0", v));
    } else if (ev.action == "chip_fault") {
        as_object(ev.args, at);
        only_keys(ev.args, {"chip", "fault", "for"}, at);
        event_chip(ev.args, chips, at);
        chip_fault_of(ev.args, at);
        if (ev.args.contains("for")) {
            const double d = as_number(ev.args["for"], at + ".for");
            if (d <= 0.0) fault(at + ".for", fmt::format("{} s is not a duration (more than 0)", d));
            // Two finite numbers can add up to infinity: 1e308 + 1e308 exceeds the largest double.
            // The end of the fault would then have no time to be scheduled at.
            if (!std::isfinite(ev.at + d)) fault(at + ".for", fmt::format("{} s from {} s ends at no time", d, ev.at));
        }
    }
}

// A SAX reader that finds the first key given twice in one object, and where: the place in the
// same form as every other message ("chips[0]", "events[3].plug"). A pass of its own, since the
// parser's callback form rescans a list after each of its objects and so takes quadratic time.
class DuplicateKeys : public json::json_sax_t {
public:
    // Tells a stop at a repeated key from any other end of the pass, since the reader's callbacks
    // return false for both a repeated key and a parse error.
    bool found = false;
    std::string place;     // where the object stands
    std::string repeated;  // the key, as JSON text

    // The scalar callbacks all do the same thing: they count one more element if the value stands
    // directly in a list.
    bool null() override { return value(); }
    bool boolean(bool) override { return value(); }
    bool number_integer(json::number_integer_t) override { return value(); }
    bool number_unsigned(json::number_unsigned_t) override { return value(); }
    bool number_float(json::number_float_t, const json::string_t&) override { return value(); }
    bool string(json::string_t&) override { return value(); }
    bool binary(json::binary_t&) override { return value(); }
    bool start_object(std::size_t) override {
        frames_.push_back({false, 0, {}, {}});
        return true;
    }
    bool key(json::string_t& name) override {
        Frame& object = frames_.back();
        object.key = name;
        // insert() reports false in its second member when the set already holds the name. Each
        // object has its own set, so the same key in two different objects is no repeat.
        if (!object.keys.insert(name).second) {
            found = true;
            // dump() adds the quotes and escapes the key, so it appears in the message as JSON
            // would write it.
            repeated = json(name).dump();
            // The last frame is the object with the repeat itself. Leaving it out makes the place
            // that of the object, and the key is named separately.
            place = place_of(frames_.size() - 1);
            return false;  // the first is enough
        }
        return true;
    }
    bool end_object() override { return end(); }
    bool start_array(std::size_t) override {
        frames_.push_back({true, 0, {}, {}});
        return true;
    }
    bool end_array() override { return end(); }
    // parse_scenario() runs this pass only on text that json::parse() has already accepted, so a
    // syntax error has been reported before this could be reached.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    // One open list or object. A list uses only `index`, the position of the element being read,
    // and an object only `keys` and `key`.
    struct Frame {
        bool array;
        std::size_t index;
        std::set<std::string> keys;
        std::string key;  // the object's key being read
    };

    // A value ended: in a list, the next one has the next index.
    bool value() {
        if (!frames_.empty() && frames_.back().array) ++frames_.back().index;
        return true;
    }
    bool end() {
        // The frame goes first, so that value() counts the finished list or object as an element
        // of the list around it and not of itself.
        frames_.pop_back();
        return value();
    }

    // The place of the value that frames_[n] reads, from the frames around it.
    std::string place_of(std::size_t n) const {
        std::string out;
        // Walks from the outermost frame inwards. For a repeat inside the fourth event's "plug",
        // the frames before it are the document at key "events", the list at index 3 and the event
        // at key "plug", which gives "events[3].plug".
        for (std::size_t i = 0; i < n; ++i) {
            const Frame& f = frames_[i];
            if (f.array) {
                out += fmt::format("[{}]", f.index);
            } else {
                out += (out.empty() ? "" : ".") + f.key;
            }
        }
        return out;
    }

    std::vector<Frame> frames_;
};

// Stops at the first fault. Places are given relative to the document, and parse_scenario() adds
// the source's name.
Scenario parse_document(const json& doc, const std::string& source, const ScenarioExtensions& ext) {
    Scenario s;
    s.source = source;
    s.document = doc;
    as_object(doc, "");
    for (auto it = doc.begin(); it != doc.end(); ++it) {
        const std::string& key = it.key();
        // Top-level keys from the extensions are let through without a look at their values; the
        // copy in `s.document` keeps them for whoever reads them.
        if (key != "chips" && key != "events" && key != "description" && ext.keys.count(key) == 0) {
            fault("", fmt::format("unknown key \"{}\"", key));
        }
    }
    const json& chips = member(doc, "chips", "");
    if (!chips.is_array()) fault("chips", fmt::format("expected a list, found {}", type_name(chips)));
    if (chips.empty()) fault("chips", "the board needs at least one chip");
    {
        // The board's own checks decide whether the chips fit on one bus together.
        Board probe(std::make_shared<ManualClock>());
        for (std::size_t i = 0; i < chips.size(); ++i) {
            const std::string where = fmt::format("chips[{}]", i);
            s.chips.push_back(parse_chip(chips[i], where));
            // The probe board holds the chips accepted so far, so a conflict is reported at the
            // later of the two chips. The probe is dropped after the loop, and its clock is never
            // advanced here.
            try {
                probe.add_chip(s.chips.back());
            } catch (const ValueError& e) {
                fault(where + ".address", e.what());
            }
        }
    }
    if (doc.contains("events")) {
        const json& events = doc["events"];
        if (!events.is_array()) fault("events", fmt::format("expected a list, found {}", type_name(events)));
        for (std::size_t i = 0; i < events.size(); ++i) {
            const std::string where = fmt::format("events[{}]", i);
            const json& e = as_object(events[i], where);
            ScenarioEvent ev;
            if (e.contains("cue")) {
                const json& cue = e["cue"];
                // The string test has to come first: get<std::string>() throws on any other type,
                // and the message would then lose its place.
                if (!cue.is_string() || !valid_cue_name(cue.get<std::string>()))
                    fault(where + ".cue", fmt::format("expected a name of letters, digits, '_' and '-', found {}", cue.dump()));
                ev.cue = cue.get<std::string>();
                // After a cue, "at" is the delay from it.
                if (e.contains("at")) ev.at = as_number(e["at"], where + ".at");
            } else {
                // Without a cue there is nothing to count from, so "at" is required and is a time
                // on the board's clock. With a cue it may be left out, and ev.at keeps its
                // default.
                ev.at = as_number(member(e, "at", where), where + ".at");
            }
            // Covers both meanings of "at": a delay after a cue may not be negative either.
            if (ev.at < 0.0) fault(where + ".at", fmt::format("{} is before the board's start", ev.at));
            for (auto it = e.begin(); it != e.end(); ++it) {
                if (it.key() == "at" || it.key() == "cue") continue;
                const bool known = it.key() == "plug" || it.key() == "pull" || it.key() == "temperature" ||
                                   it.key() == "supply" || it.key() == "chip_fault" || ext.actions.count(it.key()) != 0;
                if (!known) fault(where, fmt::format("unknown action \"{}\"", it.key()));
                // An action already set means that a second one was found. Together with the test
                // after the loop, this leaves exactly one action in each event.
                if (!ev.action.empty()) {
                    fault(where, fmt::format("one action per event, found \"{}\" and \"{}\"", ev.action, it.key()));
                }
                ev.action = it.key();
                ev.args = it.value();
            }
            if (ev.action.empty()) fault(where, "no action (plug, pull, temperature, supply or chip_fault)");
            // Has to follow the reading of "at", because the check of a fault's duration adds it
            // to ev.at.
            check_event(ev, s.chips, where);
            s.events.push_back(std::move(ev));
        }
    }
    return s;
}

}  // namespace

// Used twice: by check_event() to validate and by apply_scenario() to build. It does not check for
// unknown keys; check_event() does that before calling.
Pd pd_from_json(const json& plug, const std::string& where) {
    const json& cls = member(plug, "class", where);
    try {
        std::string label;
        if (cls.is_number_integer()) {
            // A number goes through the same label parser as a text, so 4 and "4" mean the same,
            // and -1 becomes "-1", which from_label() refuses for its two characters.
            label = std::to_string(cls.get<long long>());
        } else if (cls.is_string()) {
            label = cls.get<std::string>();
        } else {
            fault(where + ".class", fmt::format("expected a class such as 4 or \"5d\", found {}", cls.dump()));
        }
        // The 0 W is a placeholder. default_power() needs a finished Pd to read the classes from,
        // so the real draw is set on the next line.
        Pd pd = Pd::from_label(label, 0.0);
        pd.with_power(plug.contains("power") ? as_number(plug["power"], where + ".power") : default_power(pd));
        if (plug.contains("signature")) {
            const json& sig = plug["signature"];
            if (!sig.is_string()) fault(where + ".signature", fmt::format("expected a text, found {}", sig.dump()));
            pd.with_signature(Signature::named(sig.get<std::string>()));
        }
        // Comes after the named signature so that single values override it: "low" with a
        // resistance of 15000 gives 15 kOhm and keeps the 100 nF of "low". With no name given, the
        // other value comes from the default signature. Both are set in one call, so
        // with_signature() checks the final pair.
        if (plug.contains("resistance") || plug.contains("capacitance")) {
            Signature s = pd.signature();
            if (plug.contains("resistance")) s.ohms = as_number(plug["resistance"], where + ".resistance");
            if (plug.contains("capacitance")) s.farads = as_number(plug["capacitance"], where + ".capacitance");
            pd.with_signature(s);
        }
        if (plug.contains("four_pair")) pd.with_four_pairs(as_bool(plug["four_pair"], where + ".four_pair"));
        if (plug.contains("autoclass")) pd.with_autoclass(as_number(plug["autoclass"], where + ".autoclass"));
        if (plug.contains("class_fault")) pd.with_class_fault(as_bool(plug["class_fault"], where + ".class_fault"));
        return pd;
    } catch (const ValueError& e) {
        // With `where` "events[0].plug", a message starting "events[0].plug.power:" is passed on
        // as it is, while "Invalid autoclass power: ..." gets "events[0].plug: " in front. The
        // test relies on fault() putting the place at the very start of the message.
        const std::string what = e.what();
        // Messages made here already name their place; the PD's own checks do not.
        if (what.rfind(where, 0) == 0) throw;
        fault(where, what);
    }
}

// Makes control characters visible, line breaks included, so that a message quoting a file's text
// or name stays on one line and cannot drive the terminal. Other bytes, multi-byte UTF-8 among
// them, pass unchanged.
std::string escape_controls(std::string_view message) {
    std::string out;
    out.reserve(message.size());
    for (std::size_t i = 0; i < message.size(); ++i) {
        const auto byte = static_cast<unsigned char>(message[i]);
        // The 0 at the end of the text lies outside 0x80 to 0x9F, so a final 0xC2 is copied like
        // any other byte.
        const auto next = i + 1 < message.size() ? static_cast<unsigned char>(message[i + 1]) : 0u;
        if (byte < 0x20 || byte == 0x7F) {
            out += fmt::format("\\x{:02x}", byte);
        } else if (byte == 0xC2 && next >= 0x80 && next <= 0x9F) {
            out += fmt::format("\\u{:04x}", next);
            ++i;
        } else {
            out += static_cast<char>(byte);
        }
    }
    return out;
}

namespace {

// Where the text's lists and objects first nest deeper than kMaxScenarioDepth: its line, or 0. A
// scan of the brackets outside strings, without recursion, before anything parses the document.
int line_too_deep(std::string_view text) {
    int depth = 0;
    int line = 1;
    bool in_string = false;
    bool escaped = false;
    for (const char c : text) {
        if (c == '\n') ++line;
        if (in_string) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
            }
            continue;
        }
        if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            // Depth kMaxScenarioDepth itself is allowed; the line returned is that of the first
            // bracket beyond it.
            if (++depth > kMaxScenarioDepth) return line;
        } else if ((c == ']' || c == '}') && depth > 0) {
            // The `depth > 0` test above keeps stray closing brackets from taking the count below
            // zero, which would let later nesting go deeper than the limit. Reporting the stray
            // bracket is left to the parser.
            --depth;
        }
    }
    return 0;
}

}  // namespace

// The order of the steps matters: the depth check needs no parser, and the search for repeated
// keys needs text known to be valid. Each message is escaped as a whole, as both the source's name
// and the quoted text may hold control characters.
Scenario parse_scenario(std::string_view text, const std::string& source, const ScenarioExtensions& ext) {
    if (const int line = line_too_deep(text); line != 0) {
        throw ValueError(escape_controls(fmt::format("{}: lists and objects nested deeper than {} levels (line {})",
                                                     source, kMaxScenarioDepth, line)));
    }
    json doc;
    try {
        doc = json::parse(text.begin(), text.end());
        // The parser keeps the last of two equal keys; a file that says two things at one place is wrong.
        DuplicateKeys duplicates;
        // Reads the same text a second time, because `doc` no longer shows that a key was
        // repeated. The fault thrown for it is caught below, where the source's name is added.
        json::sax_parse(text.begin(), text.end(), &duplicates);
        if (duplicates.found) fault(duplicates.place, fmt::format("the key {} appears twice", duplicates.repeated));
    } catch (const json::exception& e) {
        // Not only syntax errors: a number too large for any type (out_of_range 406) comes from the parser too.
        throw ValueError(escape_controls(fmt::format("{}: not valid JSON: {}", source, e.what())));
    } catch (const ValueError& e) {
        throw ValueError(escape_controls(fmt::format("{}: {}", source, e.what())));
    }
    try {
        return parse_document(doc, source, ext);
    } catch (const ValueError& e) {
        throw ValueError(escape_controls(fmt::format("{}: {}", source, e.what())));
    } catch (const json::exception& e) {
        // An error that the JSON library raises while the values are read also leaves as a
        // ValueError, so callers handle bad content in one way.
        throw ValueError(escape_controls(fmt::format("{}: {}", source, e.what())));
    }
}

// Every status but `ok` throws, with the path in front of the reason. The size limit is handed to
// the reader itself, so it applies while reading and not to a text already in memory.
std::string read_scenario_file(const std::string& path) {
    const auto refuse = [&path](const std::string& why) { return ValueError(escape_controls(path + ": " + why)); };
    const auto too_large = [&] {
        // Shifting right by 20 divides by 1048576, which turns bytes into whole MiB.
        return refuse(fmt::format("the scenario file is larger than {} bytes ({} MiB)", kMaxScenarioFileBytes,
                                  kMaxScenarioFileBytes >> 20));
    };
    auto read = vantrel::platform::read_regular_file(path, kMaxScenarioFileBytes);
    using Status = vantrel::platform::BoundedRead::Status;
    switch (read.status) {
        case Status::ok: break;
        case Status::cannot_open: throw refuse(fmt::format("cannot open the scenario file: {}", read.error));
        case Status::cannot_read: throw refuse(fmt::format("cannot read the scenario file: {}", read.error));
        // A device (/dev/zero) or a FIFO may never end; a directory reads as nothing.
        case Status::not_regular: throw refuse("the scenario is not a regular file");
        case Status::too_large: throw too_large();
    }
    std::string text = std::move(read.text);
    return text;
}

// The path doubles as the source's name, so messages about the content start with the file.
Scenario load_scenario(const std::string& path, const ScenarioExtensions& ext) {
    return parse_scenario(read_scenario_file(path), path, ext);
}

// Expects a scenario that parse_document() has checked: front() needs at least one chip, and the
// arguments are read without tests for type or range. Chips are added before any event is
// scheduled, as the actions look them up by address.
void apply_scenario(Board& board, const Scenario& scenario) {
    for (const auto& c : scenario.chips) board.add_chip(c);
    const int first = scenario.chips.front().address;
    for (const auto& ev : scenario.events) {
        // An event at its time, or after its cue; `after` seconds later still for the end of a fault.
        auto when = [&board, &ev](std::function<void(Board&)> action, double after = 0.0) {
            // ev.at counts from the board's start or from the cue, and `after` is added to it in
            // both cases.
            if (ev.cue.empty()) {
                board.schedule(ev.at + after, std::move(action));
            } else {
                board.schedule_on_cue(ev.cue, ev.at + after, std::move(action));
            }
        };
        // The is_object() test is there for actions of the extensions, whose arguments
        // check_event() does not look at and which may be any JSON value. Such actions match no
        // branch below and schedule nothing here.
        const int chip = ev.args.is_object() && ev.args.contains("chip") ? ev.args["chip"].get<int>() : first;
        if (ev.action == "plug") {
            const int port = ev.args["port"].get<int>();
            const Pd pd = pd_from_json(ev.args, "plug");
            // The actions here capture copies, not references, since they may run long after this
            // function has returned and the scenario is gone.
            when([chip, port, pd](Board& b) { b.chip(chip).plug(port, pd); });
        } else if (ev.action == "pull") {
            const int port = ev.args["port"].get<int>();
            when([chip, port](Board& b) { b.chip(chip).pull(port); });
        } else if (ev.action == "temperature") {
            const double celsius = ev.args["celsius"].get<double>();
            when([chip, celsius](Board& b) { b.chip(chip).set_temperature(celsius); });
        } else if (ev.action == "supply") {
            const double volts = ev.args["volts"].get<double>();
            when([chip, volts](Board& b) { b.chip(chip).set_vpwr(volts); });
        } else if (ev.action == "chip_fault") {
            const ChipFaults change = chip_fault_of(ev.args, "chip_fault");
            // Makes the action that sets or clears the fault. It reads the chip's faults when it
            // runs, not when it is scheduled, so it keeps what other events have changed by then.
            auto set = [chip, change](bool on) {
                return [chip, change, on](Board& b) {
                    Chip& c = b.chip(chip);
                    c.set_faults(combine(c.faults(), change, on));
                };
            };
            when(set(true));
            // A fault at 2 s with "for" 0.5 is set at 2.0 s and cleared at 2.5 s. Without "for",
            // no clearing is scheduled and the fault stays until something else ends it.
            if (ev.args.contains("for")) when(set(false), ev.args["for"].get<double>());
        }
    }
}

// Hands the clock to the new board and returns it with all chips in place and the events
// scheduled. Each call builds a separate board, so one scenario can serve several.
std::shared_ptr<Board> make_board(const Scenario& scenario, std::shared_ptr<Clock> clock) {
    auto board = std::make_shared<Board>(std::move(clock));
    apply_scenario(*board, scenario);
    return board;
}

}  // namespace vantrel::vboard
