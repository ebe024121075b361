#pragma once
// The fake speech service shared by every test of a process: the speech endpoint setting is read
// once per process, so the service is started, and the setting pointed at it, before first use.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "speech_service/fake_speech_service.hpp"
#include "support/capture.hpp"

namespace tavelo::transcription_test {

fakes::FakeSpeechService& speech_service();

// Waits (polling, generous deadline) until the condition holds.
bool eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds timeout = std::chrono::seconds(10));

// How many console lines (both streams) equal `line`.
std::size_t count_line(const testing::ConsoleCapture& console, std::string_view line);
// Waits until some console line equals `line`.
bool wait_line(const testing::ConsoleCapture& console, std::string_view line,
               std::chrono::milliseconds timeout = std::chrono::seconds(10));
// Waits until some console line starts with `prefix`; returns it, or "" on time-out.
std::string wait_line_starting(const testing::ConsoleCapture& console, std::string_view prefix,
                               std::chrono::milliseconds timeout = std::chrono::seconds(10));

// A "Results" message with one alternative.
std::string results_json(std::string_view transcript, std::string_view is_final_json,
                         float confidence = 0.9f);

inline constexpr std::string_view kQuery =
    "encoding=linear16&sample_rate=16000&channels=1&model=nova-2&punctuate=true&interim_results="
    "true&endpointing=200&smart_format=true&vad_events=true";

}  // namespace tavelo::transcription_test
