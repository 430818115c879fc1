// Draws the application's icon at the sizes given on the command line:
//   halvets-draw-icons <output folder> <size>...
// writes <output folder>/<size>x<size>/apps/app.halvets.desktop.png (the
// hicolor layout). The art is a rounded square with an "H", drawn here so
// the build needs no image files; each pixel is averaged over a 4 x 4 grid.
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

constexpr int k_samples = 4;

// Shapes in units of the icon's side (0..1).
bool in_background(double x, double y)
{
    constexpr double margin = 0.0625, radius = 0.1875;
    double lo = margin + radius, hi = 1.0 - margin - radius;
    double cx = std::clamp(x, lo, hi), cy = std::clamp(y, lo, hi);
    return (x - cx) * (x - cx) + (y - cy) * (y - cy) <= radius * radius;
}

bool in_letter(double x, double y)
{
    auto in = [&](double x0, double y0, double x1, double y1) { return x >= x0 && x < x1 && y >= y0 && y < y1; };
    return in(0.30, 0.26, 0.41, 0.74) || in(0.59, 0.26, 0.70, 0.74) || in(0.41, 0.455, 0.59, 0.545);
}

bool draw(const std::filesystem::path& file, int size)
{
    GdkPixbuf* image = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, size, size);
    if (!image)
        return false;
    int stride = gdk_pixbuf_get_rowstride(image);
    guchar* pixels = gdk_pixbuf_get_pixels(image);
    for (int row = 0; row < size; ++row) {
        for (int col = 0; col < size; ++col) {
            double back = 0, letter = 0;
            for (int sy = 0; sy < k_samples; ++sy) {
                for (int sx = 0; sx < k_samples; ++sx) {
                    double x = (col + (sx + 0.5) / k_samples) / size;
                    double y = (row + (sy + 0.5) / k_samples) / size;
                    if (in_background(x, y)) {
                        back += 1;
                        letter += in_letter(x, y) ? 1 : 0;
                    }
                }
            }
            constexpr double n = k_samples * k_samples;
            double alpha = back / n, white = back > 0 ? letter / back : 0;
            guchar* p = pixels + row * stride + col * 4;
            // A deep teal under a white letter; colour is kept unpremultiplied.
            p[0] = static_cast<guchar>(std::lround(0x1f + (0xff - 0x1f) * white));
            p[1] = static_cast<guchar>(std::lround(0x6f + (0xff - 0x6f) * white));
            p[2] = static_cast<guchar>(std::lround(0x78 + (0xff - 0x78) * white));
            p[3] = static_cast<guchar>(std::lround(255 * alpha));
        }
    }
    GError* error = nullptr;
    bool saved = gdk_pixbuf_save(image, file.c_str(), "png", &error, nullptr);
    if (!saved) {
        std::fprintf(stderr, "halvets-draw-icons: %s: %s\n", file.c_str(), error ? error->message : "not saved");
        g_clear_error(&error);
    }
    g_object_unref(image);
    return saved;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: halvets-draw-icons <output folder> <size>...\n");
        return 2;
    }
    std::filesystem::path out = argv[1];
    for (int i = 2; i < argc; ++i) {
        int size = std::atoi(argv[i]);
        if (size < 16 || size > 1024) {
            std::fprintf(stderr, "halvets-draw-icons: bad size %s\n", argv[i]);
            return 2;
        }
        auto dir = out / (std::to_string(size) + "x" + std::to_string(size)) / "apps";
        std::error_code ec;
        std::filesystem::create_directories(dir, ec);
        if (ec || !draw(dir / "app.halvets.desktop.png", size))
            return 1;
    }
    return 0;
}
