"""The screenshot pipeline in Pillow, for comparison: Lanczos resize, RGB, JPEG at quality 80,
Base64, on raw RGBA frames written by screen_bench.

Usage: pillow_pipeline.py RUNS FILE WIDTH HEIGHT OUT_WIDTH OUT_HEIGHT [FILE ...]
Prints one line per frame:
  width height ms_resize_first ms_rgb_first cpu_ms_resize_first cpu_ms_rgb_first jpeg_bytes
(medians over RUNS runs after one warm-up; "resize first" is the order of the pipeline, "rgb
first" drops alpha before resizing, which spares Pillow its premultiplied-alpha resize and gives
the same colours on an opaque frame). Loading the frame is not timed, nor is the interpreter's
start.
"""
import base64
import io
import statistics
import sys
import time

from PIL import Image


def run(image, size, rgb_first):
    if rgb_first:
        small = image.convert("RGB").resize(size, Image.LANCZOS)
    else:
        small = image.resize(size, Image.LANCZOS).convert("RGB")
    out = io.BytesIO()
    # Pillow's defaults otherwise, as ours: baseline, 4:2:0, standard Huffman tables.
    small.save(out, "JPEG", quality=80)
    return base64.b64encode(out.getvalue()), out.tell()


def timed(image, size, rgb_first, runs):
    run(image, size, rgb_first)  # warm-up
    wall, cpu = [], []
    size_bytes = 0
    for _ in range(runs):
        start, start_cpu = time.perf_counter(), time.process_time()
        _, size_bytes = run(image, size, rgb_first)
        wall.append((time.perf_counter() - start) * 1000.0)
        cpu.append((time.process_time() - start_cpu) * 1000.0)
    return statistics.median(wall), statistics.median(cpu), size_bytes


def main(argv):
    runs = int(argv[1])
    args = argv[2:]
    for i in range(0, len(args), 5):
        path, w, h, ow, oh = args[i], *map(int, args[i + 1:i + 5])
        with open(path, "rb") as f:
            image = Image.frombytes("RGBA", (w, h), f.read())
        resize_first, resize_first_cpu, jpeg_bytes = timed(image, (ow, oh), False, runs)
        rgb_first, rgb_first_cpu, _ = timed(image, (ow, oh), True, runs)
        print(w, h, f"{resize_first:.2f}", f"{rgb_first:.2f}", f"{resize_first_cpu:.2f}",
              f"{rgb_first_cpu:.2f}", jpeg_bytes, flush=True)


if __name__ == "__main__":
    main(sys.argv)
