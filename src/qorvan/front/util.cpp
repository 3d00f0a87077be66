// Context object and option helpers.
#include "qorvan/front/util.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace qorvan {

// ------------------------------------------------------------------ context object

void QorvanContextObject::add_resolver(const std::string& key, Resolver f) {
    // Once the object is resolved, f runs at once and only its result is kept; before that, f
    // itself is stored. An existing key keeps its position and gets the new slot, so each key
    // appears at most once.
    Slot slot = resolved_ ? Slot(f()) : Slot(std::move(f));
    for (auto& [k, v] : objects_)
        if (k == key) {
            v = std::move(slot);
            return;
        }
    objects_.emplace_back(key, std::move(slot));
}

void QorvanContextObject::resolve() {
    if (resolved_) return;
    // Set before any resolver runs, so a resolver that calls add_resolver has its new resolver run
    // at once, and a nested resolve() returns here without starting over.
    resolved_ = true;
    // Keys are gathered first because resolvers may append entries, which can move the vector's
    // elements while a loop is running.
    std::vector<std::string> pending;
    for (const auto& [k, v] : objects_)
        if (std::holds_alternative<Resolver>(v)) pending.push_back(k);
    for (const auto& key : pending) {
        for (std::size_t i = 0; i < objects_.size(); ++i) {
            if (objects_[i].first != key || !std::holds_alternative<Resolver>(objects_[i].second))
                continue;
            // The function is copied out so it stays alive while it runs, even if the call
            // replaces or moves its own slot.
            Resolver f = std::get<Resolver>(objects_[i].second);
            std::any result = f();  // may add entries: look the key up again afterwards
            for (auto& [k, v] : objects_)
                if (k == key) v = std::move(result);
            break;
        }
    }
}

// Resolution comes first, so the reference is to the produced object. It stays valid only until
// entries are added or removed.
std::any& QorvanContextObject::operator[](const std::string& key) {
    resolve();
    for (auto& [k, v] : objects_)
        if (k == key) return std::get<std::any>(v);
    throw std::out_of_range(key);
}

// Writing is allowed only after resolution. An existing key is overwritten in place and a new one
// is appended.
void QorvanContextObject::set(const std::string& key, std::any value) {
    if (!resolved_) throw std::logic_error("BUG: Attempted to set item when unresolved.");
    for (auto& [k, v] : objects_)
        if (k == key) {
            v = std::move(value);
            return;
        }
    objects_.emplace_back(key, std::move(value));
}

// An entry holding an empty std::any, such as the one a postponed callback leaves, counts as
// absent.
bool QorvanContextObject::contains(const std::string& key) {
    resolve();
    for (auto& [k, v] : objects_)
        if (k == key) return std::get<std::any>(v).has_value();
    return false;
}

// Does not resolve, so erasing a key whose resolver has not run yet drops that resolver unrun.
void QorvanContextObject::erase(const std::string& key) {
    auto it = std::find_if(objects_.begin(), objects_.end(),
                           [&](const auto& e) { return e.first == key; });
    if (it == objects_.end()) throw std::out_of_range(key);
    objects_.erase(it);
}

std::vector<std::string> QorvanContextObject::keys() const {
    std::vector<std::string> out;
    for (const auto& e : objects_) out.push_back(e.first);
    return out;
}

namespace {
// Function-local static, created on first use; it holds an empty function until
// set_key_resolver_factory runs.
KeyResolverFactory& resolver_factory_slot() {
    static KeyResolverFactory factory;
    return factory;
}
}  // namespace

void set_key_resolver_factory(KeyResolverFactory factory) {
    resolver_factory_slot() = std::move(factory);
}

const KeyResolverFactory& key_resolver_factory() { return resolver_factory_slot(); }

// ------------------------------------------------------------------ option helpers

cli::Callback click_postpone_execution(cli::Callback f) {
    // The counter advances when a callback is wrapped, not when it runs, so each wrapped callback
    // has one key such as "postponed:0". Running it twice in one context replaces its earlier
    // resolver.
    static std::atomic<unsigned> counter{0};
    const std::string key = "postponed:" + std::to_string(counter++);
    return [f = std::move(f), key](cli::Context& ctx) {
        if (!ctx.obj) ctx.obj = std::make_shared<QorvanContextObject>();
        // Only a pointer to the context is kept, so the context must still exist when the object
        // is resolved.
        cli::Context* where = &ctx;
        ctx.obj->add_resolver(key, [f, where]() {
            f(*where);
            return std::any{};
        });
    };
}

namespace {

std::string upper(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
    return s;
}

std::string join(const std::vector<std::string>& items, const char* sep) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) out += (i ? sep : "") + items[i];
    return out;
}

/// Choice among upper-case texts; subclasses map the chosen text to the value.
class UpperCaseChoiceType : public cli::ParamType {
public:
    explicit UpperCaseChoiceType(std::vector<std::string> choices) : choices_(std::move(choices)) {
        for (const auto& c : choices_)
            if (upper(c) != c) throw std::invalid_argument("Choice not all uppercase: " + c);
    }
    std::string metavar() const override { return "[" + join(choices_, "|") + "]"; }
    std::vector<std::string> choices() const override { return choices_; }
    // The input is upper-cased before the lookup, so "on" matches "ON"; value_of sees only the
    // upper-case form.
    std::any convert(const std::string& text) const override {
        const std::string up = upper(text);
        if (std::find(choices_.begin(), choices_.end(), up) == choices_.end())
            throw cli::BadParameter("invalid choice: " + text + ". (choose from " +
                                    join(choices_, ", ") + ")");
        return value_of(up);
    }

protected:
    virtual std::any value_of(const std::string& choice) const { return choice; }

private:
    std::vector<std::string> choices_;  ///< accepted upper-case texts
};

/// EnumChoice: member names ("_" shown as "-") to the member's integer value.
class EnumChoiceType : public UpperCaseChoiceType {
public:
    // names(members) runs while the base is built, before members_ takes the vector, so it still
    // reads the full list.
    explicit EnumChoiceType(std::vector<std::pair<std::string, std::int64_t>> members)
        : UpperCaseChoiceType(names(members)), members_(std::move(members)) {}

protected:
    // Shown names use "-" and member names use "_". For example, "fp-good" is upper-cased by
    // convert to "FP-GOOD", turned back into "FP_GOOD" here, and yields that member's integer.
    std::any value_of(const std::string& choice) const override {
        std::string name = choice;
        std::replace(name.begin(), name.end(), '-', '_');
        for (const auto& [n, v] : members_)
            if (n == name) return v;
        return std::any{};
    }

private:
    static std::vector<std::string>
    names(const std::vector<std::pair<std::string, std::int64_t>>& m) {
        std::vector<std::string> out;
        for (auto [n, v] : m) {
            std::replace(n.begin(), n.end(), '_', '-');
            out.push_back(n);
        }
        return out;
    }
    std::vector<std::pair<std::string, std::int64_t>> members_;  ///< name, value
};

}  // namespace

cli::ParamTypePtr UpperCaseChoice(std::vector<std::string> choices) {
    return std::make_shared<const UpperCaseChoiceType>(std::move(choices));
}

cli::ParamTypePtr EnumChoice(std::vector<std::pair<std::string, std::int64_t>> members) {
    return std::make_shared<const EnumChoiceType>(std::move(members));
}

cli::ValueCallback click_callback(cli::ValueCallback f, bool invoke_on_missing) {
    return [f = std::move(f), invoke_on_missing](cli::Context& ctx, const cli::Param& param,
                                                 const std::any& value) -> std::any {
        if (!param.required && !value.has_value() && !invoke_on_missing) return std::any{};
        try {
            return f(ctx, param, value);
        } catch (const cli::UsageError&) { throw; } catch (const cli::Exit&) {
            throw;
        } catch (const std::exception& e) {
            throw cli::UsageError("Invalid value for \"" + param.dest() + "\": " + e.what());
        }
    };
}

void prompt_for_touch() {}

}  // namespace qorvan
