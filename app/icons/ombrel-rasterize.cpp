// Draws an SVG picture into a PNG file of the given size, for the build: the reader ships its
// pictures as PNG, so that it starts without Qt's SVG renderer. The pictures are shapes only
// (no text), so no font or display is involved.
#include <QImage>
#include <QPainter>
#include <QSvgRenderer>

#include <cstdio>
#include <cstdlib>

int main(int argc, char* argv[])
{
    if (argc != 5) {
        std::fprintf(stderr, "usage: ombrel-rasterize SVG PNG WIDTH HEIGHT\n");
        return 2;
    }
    QSvgRenderer renderer(QString::fromLocal8Bit(argv[1]));
    const int width = std::atoi(argv[3]), height = std::atoi(argv[4]);
    if (!renderer.isValid() || width <= 0 || height <= 0) {
        std::fprintf(stderr, "ombrel-rasterize: cannot draw %s\n", argv[1]);
        return 1;
    }
    QImage image(width, height, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    renderer.render(&painter);
    painter.end();
    if (!image.save(QString::fromLocal8Bit(argv[2]), "PNG")) {
        std::fprintf(stderr, "ombrel-rasterize: cannot write %s\n", argv[2]);
        return 1;
    }
    return 0;
}
