#include <vantrel/defs.hpp>

#include <algorithm>
#include <bit>

#include <fmt/format.h>

#include <vantrel/defs_build.hpp>
#include <vantrel/errors.hpp>

namespace vantrel {

namespace {

// Names are short and looked up on every register access; an inline compare is cheaper there than
// a call into the library's memcmp.
bool same_name(const std::string& a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < b.size(); ++i)
        if (a[i] != b[i]) return false;
    return true;
}

}  // namespace

int Encoding::value(std::string_view ident) const {
    for (const auto& v : values)
        if (v.id == ident) return v.value;
    throw AttributeError(fmt::format("encoding {} has no value {}", group.empty() ? "(flat)" : group, ident));
}

std::optional<std::string_view> Encoding::STR(int value) const {
    for (const auto& v : values)
        if (v.value == value && v.str) return std::string_view(*v.str);
    return std::nullopt;
}

std::optional<std::string_view> Encoding::id(int value) const {
    for (const auto& v : values)
        if (v.value == value) return std::string_view(v.id);
    return std::nullopt;
}

const FieldDef& RegisterDescriptor::field(std::string_view name) const {
    for (const auto& f : fields)
        if (same_name(f.name, name)) return f;
    throw AttributeError(fmt::format("register {} has no field {}", ident, name));
}

bool RegisterDescriptor::has_field(std::string_view name) const {
    return std::any_of(fields.begin(), fields.end(), [&](const FieldDef& f) { return f.name == name; });
}

std::uint8_t RegisterDescriptor::FIELD(std::string_view name) const {
    const auto& f = field(name);
    if (!f.mask) throw AttributeError(fmt::format("register {} declares no mask for {}", ident, name));
    return *f.mask;
}

std::uint8_t RegisterDescriptor::POS(std::string_view name) const {
    const auto& f = field(name);
    if (!f.pos) throw AttributeError(fmt::format("register {} declares no position for {}", ident, name));
    return *f.pos;
}

const FieldDef& RegisterDescriptor::field(std::string_view table, int key) const {
    for (const auto& t : tables) {
        if (!same_name(t.name, table)) continue;
        if (key < 0 || key >= static_cast<int>(t.fields.size()))
            throw LookupError(fmt::format("table {}.{} has no entry {}", ident, table, key));
        return field(t.fields[static_cast<std::size_t>(key)]);
    }
    throw AttributeError(fmt::format("register {} has no table {}", ident, table));
}

std::uint8_t RegisterDescriptor::FIELD(std::string_view table, int key) const {
    return FIELD(field(table, key).name);
}

std::uint8_t RegisterDescriptor::POS(std::string_view table, int key) const {
    return POS(field(table, key).name);
}

const Encoding& RegisterDescriptor::ENCODING(std::string_view group) const {
    for (const auto& e : encodings)
        if (same_name(e.group, group)) return e;
    throw AttributeError(fmt::format("register {} has no encoding {}", ident, group.empty() ? "(flat)" : group));
}

bool RegisterDescriptor::has_encoding(std::string_view group) const {
    return std::any_of(encodings.begin(), encodings.end(), [&](const Encoding& e) { return e.group == group; });
}

std::optional<PowerPair> RegisterDescriptor::allocation_power_from_mode(int mode, int code) const {
    if (mode == 0) {
        auto it = ALLOCATION_POWER_2P.find(code);
        if (it != ALLOCATION_POWER_2P.end()) return it->second;
    } else if (mode == 1) {
        auto it = ALLOCATION_POWER_4P.find(code);
        if (it != ALLOCATION_POWER_4P.end() && it->second) return PowerPair{*it->second, *it->second};
    }
    return std::nullopt;
}

namespace {

const RegisterDescriptor& resolve(const std::vector<RegisterPtr>& regs, std::string_view ident) {
    for (const auto& r : regs)
        if (r->ident == ident) return *r;
    throw AttributeError(fmt::format("register map has no register {}", ident));
}

const RegisterDescriptor* resolve_optional(const std::vector<RegisterPtr>& regs, std::string_view ident) {
    for (const auto& r : regs)
        if (r->ident == ident) return r.get();
    return nullptr;
}

// Catches table mistakes where they are made: fields inside the register, no overlapping fields,
// tables naming declared fields, unique identifiers and addresses.
void check_map(const std::vector<RegisterPtr>& regs) {
    for (std::size_t i = 0; i < regs.size(); ++i) {
        const auto& r = *regs[i];
        std::uint8_t seen = 0;
        for (const auto& f : r.fields) {
            if (f.pos && *f.pos > 7) throw RuntimeError(fmt::format("{}.{}: position outside the register", r.ident, f.name));
            if (f.mask && *f.mask == 0) throw RuntimeError(fmt::format("{}.{}: mask without bits", r.ident, f.name));
            // A field's value is (register & mask) >> position, so the position is the mask's lowest bit.
            if (f.mask && f.pos && *f.pos != std::countr_zero(*f.mask))
                throw RuntimeError(fmt::format("{}.{}: position {} is not the lowest bit of mask 0x{:02x}", r.ident,
                                               f.name, *f.pos, *f.mask));
            if (f.mask) {
                if (seen & *f.mask) throw RuntimeError(fmt::format("{}.{}: overlaps another field", r.ident, f.name));
                seen |= *f.mask;
            }
        }
        for (const auto& t : r.tables)
            for (const auto& name : t.fields)
                if (!r.has_field(name)) throw RuntimeError(fmt::format("{}.{} names no field {}", r.ident, t.name, name));
        for (std::size_t j = i + 1; j < regs.size(); ++j) {
            if (regs[j]->ident == r.ident) throw RuntimeError(fmt::format("register {} twice", r.ident));
            if (regs[j]->ADDR == r.ADDR)
                throw RuntimeError(fmt::format("{} and {} share address 0x{:02x}", r.ident, regs[j]->ident, r.ADDR));
        }
    }
}

}  // namespace

#define VANTREL_INIT_REGISTER(name) name(resolve(registers, #name)),
RegisterMap::RegisterMap(std::vector<RegisterPtr> registers, const RegisterMap* base)
    : VANTREL_BASE_REGISTERS(VANTREL_INIT_REGISTER)
      MAX_ILIM_MANUAL_POLICE(resolve_optional(registers, "MAX_ILIM_MANUAL_POLICE")) {
#undef VANTREL_INIT_REGISTER
    check_map(registers);
    owned_ = std::move(registers);
    for (const auto& r : owned_) sorted_.push_back(r.get());
    // Plain character-code order: digits before upper case before '_'.
    std::sort(sorted_.begin(), sorted_.end(),
              [](const RegisterDescriptor* a, const RegisterDescriptor* b) { return a->ident < b->ident; });

    if (base) {
        PORT_PROBE_STATUS_FROM_PORT = base->PORT_PROBE_STATUS_FROM_PORT;
        POLICE_2P_FROM_PORT = base->POLICE_2P_FROM_PORT;
        POLICE_4P_FROM_PORT = base->POLICE_4P_FROM_PORT;
        PORT_VOLTAGE_REGS_FROM_PORT = base->PORT_VOLTAGE_REGS_FROM_PORT;
        PORT_CURRENT_REGS_FROM_PORT = base->PORT_CURRENT_REGS_FROM_PORT;
        DETECT_RESISTANCE_FROM_PORT = base->DETECT_RESISTANCE_FROM_PORT;
        ASSIGNED_CLASS_RESULTS_FROM_PORT = base->ASSIGNED_CLASS_RESULTS_FROM_PORT;
        AUTOCLASS_POWER_FROM_PORT = base->AUTOCLASS_POWER_FROM_PORT;
        return;
    }
    PORT_PROBE_STATUS_FROM_PORT = {&PORT1_PROBE_STATUS, &PORT2_PROBE_STATUS, &PORT3_PROBE_STATUS, &PORT4_PROBE_STATUS};
    POLICE_2P_FROM_PORT = {&PORT1_POLICE_2P, &PORT2_POLICE_2P, &PORT3_POLICE_2P, &PORT4_POLICE_2P};
    POLICE_4P_FROM_PORT = {&PORT12_POLICE_4P, &PORT12_POLICE_4P, &PORT34_POLICE_4P, &PORT34_POLICE_4P};
    PORT_VOLTAGE_REGS_FROM_PORT = {RegisterPair{&PORT1_VOLTAGE_MSB, &PORT1_VOLTAGE_LSB},
                                   RegisterPair{&PORT2_VOLTAGE_MSB, &PORT2_VOLTAGE_LSB},
                                   RegisterPair{&PORT3_VOLTAGE_MSB, &PORT3_VOLTAGE_LSB},
                                   RegisterPair{&PORT4_VOLTAGE_MSB, &PORT4_VOLTAGE_LSB}};
    PORT_CURRENT_REGS_FROM_PORT = {RegisterPair{&PORT1_CURRENT_MSB, &PORT1_CURRENT_LSB},
                                   RegisterPair{&PORT2_CURRENT_MSB, &PORT2_CURRENT_LSB},
                                   RegisterPair{&PORT3_CURRENT_MSB, &PORT3_CURRENT_LSB},
                                   RegisterPair{&PORT4_CURRENT_MSB, &PORT4_CURRENT_LSB}};
    DETECT_RESISTANCE_FROM_PORT = {&PORT1_DETECT_RESISTANCE, &PORT2_DETECT_RESISTANCE, &PORT3_DETECT_RESISTANCE,
                                   &PORT4_DETECT_RESISTANCE};
    ASSIGNED_CLASS_RESULTS_FROM_PORT = {&PORT1_ASSIGNED_CLASS_RESULTS, &PORT2_ASSIGNED_CLASS_RESULTS,
                                        &PORT3_ASSIGNED_CLASS_RESULTS, &PORT4_ASSIGNED_CLASS_RESULTS};
    AUTOCLASS_POWER_FROM_PORT = {&PORT1_AUTOCLASS_POWER, &PORT2_AUTOCLASS_POWER, &PORT3_AUTOCLASS_POWER,
                                 &PORT4_AUTOCLASS_POWER};
}

const RegisterDescriptor* RegisterMap::find(std::string_view ident) const {
    for (const auto* r : sorted_)
        if (r->ident == ident) return r;
    return nullptr;
}

const RegisterDescriptor& RegisterMap::at(std::string_view ident) const {
    if (const auto* r = find(ident)) return *r;
    throw AttributeError(fmt::format("register map has no register {}", ident));
}

const AutopinSetting& DefsConstants::AUTOPIN(std::string_view name) const {
    for (const auto& s : AUTOPIN_SETTINGS)
        if (s.NAME == name) return s;
    throw AttributeError(fmt::format("no AUTOPIN setting {}", name));
}

DefinitionsSet::DefinitionsSet(std::string set_name, DefsConstants constants, std::shared_ptr<const RegisterMap> map)
    : DefsConstants(std::move(constants)), name(std::move(set_name)), map_owner(std::move(map)), REG(*map_owner) {}

Access access_from_text(const std::optional<std::string>& rw) {
    if (!rw || *rw == "RO") return Access::read;
    if (*rw == "RW") return Access::read | Access::write;
    if (*rw == "COR") return Access::read | Access::clear_on_read;
    if (*rw == "WO") return Access::write;
    throw ValueError(fmt::format("unknown register access {} (RO, RW, COR or WO)", *rw));
}

std::string_view unsafe_read_reason(const RegisterDescriptor& reg, bool clearing) {
    if (!reg.readable()) return "write-only";
    if (reg.is_flash()) return "flash programming";
    if (reg.clears_on_read() && !clearing) return "clear-on-read";
    return "";
}

bool safe_to_read(const RegisterDescriptor& reg, bool clearing) { return unsafe_read_reason(reg, clearing).empty(); }

void check_readable(const RegisterDescriptor& reg) {
    if (!reg.readable())
        throw ValueError(fmt::format("{} is write-only{}: it cannot be read", reg.ident,
                                     reg.is_command() ? " (push buttons)" : ""));
}

void check_writable(const RegisterDescriptor& reg) {
    if (reg.is_flash())
        throw ValueError(fmt::format("{} is a flash programming register, written only by a firmware update: "
                                     "use vantrel flash",
                                     reg.ident));
    if (!reg.writable()) throw ValueError(fmt::format("{} is read-only", reg.ident));
    if (reg.is_command())
        throw ValueError(fmt::format("{} is write-only (push buttons) and cannot be read back: use vantrel port",
                                     reg.ident));
}

namespace detail {

Reg::Reg(std::string ident, std::uint8_t addr, std::optional<std::string> rw) {
    d_.NAME = ident;
    d_.ident = std::move(ident);
    d_.ADDR = addr;
    d_.access = access_from_text(rw);
    d_.RW = std::move(rw);
}

Reg Reg::derived(const RegisterDescriptor& parent, std::string ident, std::uint8_t addr) {
    Reg r(ident, addr, parent.RW);
    std::string name = ident;
    r.d_ = parent;
    r.d_.ident = std::move(ident);
    r.d_.NAME = std::move(name);
    r.d_.ADDR = addr;
    r.d_.parent = parent.ident;
    return r;
}

Reg& Reg::name(std::string n) { d_.NAME = std::move(n); return *this; }
Reg& Reg::rw(std::string r) {
    d_.access = access_from_text(r);
    d_.RW = std::move(r);
    return *this;
}
Reg& Reg::command() { d_.access = d_.access | Access::command; return *this; }
Reg& Reg::flash() { d_.access = d_.access | Access::flash; return *this; }
Reg& Reg::def(std::uint8_t v) { d_.DEFAULT = v; return *this; }
Reg& Reg::def_mask(std::uint8_t m) { d_.DEFAULT_MASK = m; return *this; }
Reg& Reg::category(std::string c) { d_.CATEGORY = std::move(c); return *this; }
Reg& Reg::measurement() { d_.MEASUREMENT = true; return *this; }
Reg& Reg::por_value(std::uint8_t v) { d_.POR_VALUE = v; return *this; }

Reg& Reg::field(std::string name, std::uint8_t mask, std::uint8_t pos) {
    d_.fields.push_back({std::move(name), mask, pos});
    return *this;
}
Reg& Reg::field_pos(std::string name, std::uint8_t pos) {
    d_.fields.push_back({std::move(name), std::nullopt, pos});
    return *this;
}
Reg& Reg::field_mask(std::string name, std::uint8_t mask) {
    d_.fields.push_back({std::move(name), mask, std::nullopt});
    return *this;
}
Reg& Reg::table(std::string name, std::vector<std::string> fields) {
    d_.tables.push_back({std::move(name), std::move(fields)});
    return *this;
}
Reg& Reg::encoding(Encoding e) {
    auto it = std::find_if(d_.encodings.begin(), d_.encodings.end(), [&](const Encoding& x) { return x.group == e.group; });
    if (it != d_.encodings.end())
        *it = std::move(e);
    else
        d_.encodings.push_back(std::move(e));
    return *this;
}
Reg& Reg::encoding_tables(std::string_view group, const std::function<void(Encoding&)>& edit) {
    auto it = std::find_if(d_.encodings.begin(), d_.encodings.end(), [&](const Encoding& x) { return x.group == group; });
    if (it == d_.encodings.end())
        throw RuntimeError(fmt::format("{}: no encoding {} for its tables", d_.ident, group.empty() ? "(flat)" : group));
    edit(*it);
    return *this;
}
Reg& Reg::with(const std::function<void(RegisterDescriptor&)>& edit) {
    edit(d_);
    return *this;
}

RegisterPtr Reg::build() const { return std::make_shared<const RegisterDescriptor>(d_); }

Encoding enc(std::string group, std::initializer_list<Row> rows) {
    Encoding e;
    e.group = std::move(group);
    for (const auto& r : rows) e.values.push_back({r.value, r.id, r.str});
    return e;
}

Encoding class_enc(std::string group, std::initializer_list<ClassRow> rows) {
    Encoding e;
    e.group = std::move(group);
    for (const auto& r : rows) {
        e.values.push_back({r.value, r.id, r.str});
        if (r.is_valid) e.IS_VALID[r.value] = *r.is_valid;
        e.TO_CLASS[r.value] = r.to_class;
    }
    return e;
}

std::map<ClassValue, int> from_2p_class() {
    return {{std::nullopt, 0}, {PdClass(0), 6}, {PdClass(1), 1}, {PdClass(2), 2}, {PdClass(3), 3}, {PdClass(4), 4}};
}

std::map<ClassValue, int> from_4p_ss_class() {
    auto t = from_2p_class();
    t.insert({{PdClass(5), 8}, {PdClass(6), 9}, {PdClass(7), 10}, {PdClass(8), 11}});
    return t;
}

std::map<ClassValue, int> from_4p_ds_class() {
    auto t = from_2p_class();
    t.insert({{PdClass(5), 13}, {0_d, 6}, {1_d, 1}, {2_d, 2}, {3_d, 3}, {4_d, 4}, {5_d, 13}});
    return t;
}

std::vector<RegisterPtr> overlay_registers(const std::vector<RegisterPtr>& base, const std::vector<RegisterPtr>& model) {
    std::vector<RegisterPtr> out = base;
    for (const auto& m : model) {
        auto same = std::find_if(out.begin(), out.end(), [&](const RegisterPtr& r) { return r->ident == m->ident; });
        if (same != out.end()) {
            *same = m;
            continue;
        }
        auto after = std::find_if(out.begin(), out.end(), [&](const RegisterPtr& r) { return r->ADDR > m->ADDR; });
        out.insert(after, m);
    }
    return out;
}

}  // namespace detail
}  // namespace vantrel
