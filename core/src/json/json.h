// The JSON layer of BrindleCast: one include for everything.
//
// Declaring a record (see json/record.h for the full rules):
//
//   struct Look { std::string lighting, led; };
//   inline Look json_read(json::Tag<Look>, json::ObjectReader& r) {
//     return {r.req<std::string>("lighting"), r.req<std::string>("led")};
//   }
//   inline void json_write(json::ObjectWriter& w, const Look& l) {
//     w.add("lighting", l.lighting).add("led", l.led);
//   }
//
//   Look look = json::read_text<Look>(text, json::Unknown::Skip);  // throws json::Error
//   std::string file = json::to_pretty(look);     // indented, no final line feed
//   std::string reply = json::to_compact(look);   // no white space
//
// json::try_read_text<T> returns Result<T> (value or error text) instead of throwing.
// Lower level: json::parse (text -> Value), json::read<T>(Value), json::to_value(x),
// json::write_pretty / write_compact (Value -> text), json::quote (escaped string literal),
// json::format_f32 / format_f64 (shortest float text).
#pragma once

#include "json/error.h"
#include "json/parse.h"
#include "json/record.h"
#include "json/value.h"
#include "json/write.h"
