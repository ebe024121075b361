#pragma once

// The strict JSON layer: a parse that keeps duplicate keys, typed decoding with the reader's
// messages, declared records, and compact writing.

#include "json/codec.hpp"
#include "json/error.hpp"
#include "json/parse.hpp"
#include "json/record.hpp"
#include "json/value.hpp"
#include "json/write.hpp"
