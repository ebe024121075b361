#pragma once
// Painting the page on the processor where there is no GPU.

namespace tavelo::shell {

// Where the kernel offers no GPU, has WebKit paint on the processor and straight into the
// window; a value the user set stays. Before GTK and WebKit start.
void paint_on_cpu_without_gpu();

}  // namespace tavelo::shell
