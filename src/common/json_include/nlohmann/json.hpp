#pragma once

// The JSON library, as every file of the project includes it (this folder is searched before the
// system's), with its values released, and its objects made from brace lists, in a way fit for
// the request memory accounts.
//
// The library releases an array or object by moving every member into a list of its own first,
// as large as the value, so that deep values are freed without recursion. That list is allocated
// in a destructor: an allocation the request's account refused there would end the process (an
// exception cannot leave a destructor), and the release of a large document took as much memory
// again as the document. Here only members that are arrays or objects go on the list (a flat
// array of any length frees without allocating), and the list is made with throwing suspended:
// its bytes are counted, and the next allocation of the request meets its limit instead.

#include_next <nlohmann/json.hpp>

#include <algorithm>
#include <utility>
#include <vector>

#include "../../memory_throw_suspended.h"

NLOHMANN_JSON_NAMESPACE_BEGIN

template <>
inline void basic_json<>::json_value::destroy(value_t t) {
    if ((t == value_t::array && array == nullptr) || (t == value_t::object && object == nullptr) ||
        (t == value_t::string && string == nullptr) ||
        (t == value_t::binary && binary == nullptr)) {
        return;
    }
    const korvax::data::MemoryThrowSuspended releasing;
    // Members that hold members, taken out of their holder to be freed one at a time: a value
    // freed here holds no array or object any more, so its release goes no deeper.
    std::vector<basic_json> nested;
    const auto takeNested = [&nested](value_t type, json_value& value) {
        const auto take = [&nested](basic_json& member) {
            if (member.is_array() || member.is_object()) {
                nested.push_back(std::move(member));
            }
        };
        if (type == value_t::array) {
            for (basic_json& member : *value.array) {
                take(member);
            }
        } else if (type == value_t::object) {
            for (auto& member : *value.object) {
                take(member.second);
            }
        }
    };
    takeNested(t, *this);
    while (!nested.empty()) {
        basic_json current(std::move(nested.back()));
        nested.pop_back();
        takeNested(current.m_type, current.m_value);
    }
    switch (t) {
        case value_t::object: {
            std::allocator<object_t> alloc;
            std::allocator_traits<decltype(alloc)>::destroy(alloc, object);
            std::allocator_traits<decltype(alloc)>::deallocate(alloc, object, 1);
            break;
        }
        case value_t::array: {
            std::allocator<array_t> alloc;
            std::allocator_traits<decltype(alloc)>::destroy(alloc, array);
            std::allocator_traits<decltype(alloc)>::deallocate(alloc, array, 1);
            break;
        }
        case value_t::string: {
            std::allocator<string_t> alloc;
            std::allocator_traits<decltype(alloc)>::destroy(alloc, string);
            std::allocator_traits<decltype(alloc)>::deallocate(alloc, string, 1);
            break;
        }
        case value_t::binary: {
            std::allocator<binary_t> alloc;
            std::allocator_traits<decltype(alloc)>::destroy(alloc, binary);
            std::allocator_traits<decltype(alloc)>::deallocate(alloc, binary, 1);
            break;
        }
        default:
            break;
    }
}

// A value made from a brace list (`json{{"key", value}, ...}`, json::object, json::array) is made
// as the library makes it, but for where an object's members are gathered. The library sets up
// the object in the value being constructed and adds the members to it one by one; when adding
// one throws (an allocation the request's account refused, in the copy of a member or in the
// object's own entry), the constructor never completes, no destructor runs, and the object with
// the members added so far is lost. Here the members are gathered in a value of their own, whole
// from its start, whose destructor frees them if one throws; the object is handed over only when
// it is complete. A destructor, not a catch clause, frees them: an allocation throws for its
// account only where a handler would take the exception, and a clause here that rethrows would
// count as one even inside code that lets nothing out. An array is made in one step that frees
// what it made when it fails, as the library makes it.
template <>
inline basic_json<>::basic_json(initializer_list_t init, bool type_deduction, value_t manual_type) {
    // An object when every element is a pair whose first is a string, unless told otherwise.
    bool is_an_object =
        std::all_of(init.begin(), init.end(), [](const detail::json_ref<basic_json>& element_ref) {
            return element_ref->is_array() && element_ref->size() == 2 &&
                   (*element_ref)[0].is_string();
        });
    if (!type_deduction) {
        if (manual_type == value_t::array) {
            is_an_object = false;
        }
        if (manual_type == value_t::object && !is_an_object) {
            throw type_error::create(301, "cannot create object from initializer list", nullptr);
        }
    }
    if (is_an_object) {
        basic_json gathered(value_t::object);
        for (auto& element_ref : init) {
            auto element = element_ref.moved_or_copied();
            gathered.m_value.object->emplace(
                std::move(*((*element.m_value.array)[0].m_value.string)),
                std::move((*element.m_value.array)[1]));
        }
        m_type = value_t::object;
        m_value = gathered.m_value;
        gathered.m_type = value_t::null;
        gathered.m_value = {};
    } else {
        m_type = value_t::array;
        m_value.array = create<array_t>(init.begin(), init.end());
    }
    set_parents();
    assert_invariant();
}

NLOHMANN_JSON_NAMESPACE_END
