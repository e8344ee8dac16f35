// Builds the requestData object of one OBS request, member by member, in the
// order the members are added.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "core/JsonText.h"

namespace obs {

class RequestFields {
public:
    RequestFields() : w_(text_) { w_.BeginObject(); }
    RequestFields& Str(std::string_view key, std::string_view v) {
        w_.Key(key);
        w_.String(v);
        return *this;
    }
    RequestFields& Int(std::string_view key, std::int64_t v) {
        w_.Key(key);
        w_.Int(v);
        return *this;
    }
    // A member whose value is already JSON text (a nested object).
    RequestFields& Raw(std::string_view key, std::string_view json) {
        w_.Key(key);
        w_.Raw(json);
        return *this;
    }
    std::string Done() {
        w_.EndObject();
        return std::move(text_);
    }

private:
    std::string text_;
    core::json::Writer w_;
};

}  // namespace obs
