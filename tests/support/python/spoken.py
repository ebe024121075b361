"""Speech for the meeting tests: a sentence rendered by espeak-ng and played into one of the test
session's null sinks, and the words of a text as the speech stand-in writes them."""

import os
import re
import subprocess


def speak_into(sink, text, folder):
    """Renders the text with espeak-ng and plays it into one of the session's null sinks."""
    spoken = os.path.join(folder, f"spoken-{sink}.wav")
    path = os.path.join(folder, f"speech-{sink}.wav")
    subprocess.run(["espeak-ng", "-s", "140", "-w", spoken, text], check=True, timeout=60)
    # A second and a half of silence after the words: an idle null sink's monitor delivers nothing once the
    # playback ends, so the pause that ends the utterance must be part of it (a real microphone
    # goes on delivering the room's quiet).
    subprocess.run(["sox", spoken, path, "pad", "0", "1.5"], check=True, timeout=60)
    subprocess.run(["paplay", f"--device={sink}", path], check=True, timeout=60)


def words(text):
    return set(re.findall(r"[a-z']+", text.lower()))
