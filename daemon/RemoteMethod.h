#pragma once

// What every remote method of travix-daemon has in common: read the
// parameters in order with the typed accessors of xmlrpc-c, check that no
// further parameter follows, call exactly one operation with the Data object
// and wrap its result. The signature string ("i:iidddd") is derived from the
// operation's own parameter and result types, so the two cannot disagree.
//
// A missing, mistyped or surplus parameter makes the accessor or the end
// check throw; xmlrpc-c turns that into an XML-RPC fault before anything is
// run.

#include "common/Log.h"
#include "plc/Data.h"

#include <xmlrpc-c/base.hpp>
#include <xmlrpc-c/registry.hpp>

#include <cmath>
#include <cstddef>
#include <exception>
#include <functional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace travix {

// How one C++ type travels over XML-RPC.
template <typename T>
struct XmlrpcType;

template <>
struct XmlrpcType<int> {
    static constexpr char letter = 'i';
    static int read(const xmlrpc_c::paramList& params, unsigned index) { return params.getInt(index); }
    static xmlrpc_c::value wrap(int value) { return xmlrpc_c::value_int(value); }
};

template <>
struct XmlrpcType<double> {
    static constexpr char letter = 'd';
    static double read(const xmlrpc_c::paramList& params, unsigned index)
    {
        // The library refuses infinities itself but lets "nan" through; a value
        // that is not a number must never become a motion value on the PLC.
        const double value = params.getDouble(index);
        if (!std::isfinite(value)) {
            throw xmlrpc_c::fault("Floating point number parameter is not a finite number",
                                  xmlrpc_c::fault::CODE_TYPE);
        }
        return value;
    }
    static xmlrpc_c::value wrap(double value) { return xmlrpc_c::value_double(value); }
};

template <>
struct XmlrpcType<std::string> {
    static constexpr char letter = 's';
    static std::string read(const xmlrpc_c::paramList& params, unsigned index)
    {
        return params.getString(index);
    }
    static xmlrpc_c::value wrap(const std::string& value) { return xmlrpc_c::value_string(value); }
};

template <typename Element>
struct XmlrpcType<std::vector<Element>> {
    static constexpr char letter = 'A';
    static xmlrpc_c::value wrap(const std::vector<Element>& values)
    {
        std::vector<xmlrpc_c::value> items;
        items.reserve(values.size());
        for (const Element& v : values) {
            items.push_back(XmlrpcType<Element>::wrap(v));
        }
        return xmlrpc_c::value_array(items);
    }
};

// Result and parameter types of an operation: a member function of Data, or a
// free function taking Data& first.
template <typename F>
struct OperationTraits;

template <typename R, typename... A>
struct OperationTraits<R (Data::*)(A...)> {
    using Result = R;
    using Params = std::tuple<std::decay_t<A>...>;
};

template <typename R, typename... A>
struct OperationTraits<R (*)(Data&, A...)> {
    using Result = R;
    using Params = std::tuple<std::decay_t<A>...>;
};

// "r:pp..." in the letters of xmlrpc-c (i int, d double, s string, A array).
template <typename Result, typename... Params>
std::string signatureOf(std::tuple<Params...>*)
{
    return std::string{XmlrpcType<Result>::letter, ':', XmlrpcType<Params>::letter...};
}

// Reports an unexpected failure of an operation as an XML-RPC fault; nothing
// else may reach the server library.
[[noreturn]] void failMethod(const char* what);

template <auto Operation>
class RemoteMethod : public xmlrpc_c::method {
    using Traits = OperationTraits<decltype(Operation)>;
    using Result = typename Traits::Result;
    using Params = typename Traits::Params;

public:
    explicit RemoteMethod(Data* data) : data_(data)
    {
        _signature = signatureOf<Result>(static_cast<Params*>(nullptr));
        _help = "";
    }

    void execute(const xmlrpc_c::paramList& paramList, xmlrpc_c::value* result) override
    {
        run(paramList, result, std::make_index_sequence<std::tuple_size_v<Params>>{});
    }

private:
    template <std::size_t... I>
    void run(const xmlrpc_c::paramList& paramList, xmlrpc_c::value* result, std::index_sequence<I...>)
    {
        // Braced initialisation reads the parameters in their order.
        Params args{XmlrpcType<std::tuple_element_t<I, Params>>::read(paramList, I)...};
        paramList.verifyEnd(sizeof...(I));
        try {
            *result = XmlrpcType<Result>::wrap(std::invoke(Operation, *data_, std::get<I>(args)...));
        } catch (const std::exception& e) {
            failMethod(e.what());
        } catch (...) {
            failMethod("unknown exception");
        }
    }

    Data* data_;
};

} // namespace travix
