/*
 * Counts a ball's triangles through callbacks alone: ball() gives the field, count() tallies
 * vertices, and no mesh is stored.
 */
#include <stdio.h>
#include <vexl.h>

static long vertices;
/* Positive within sqrt(0.5), about 0.707, of the origin. */
static float ball(float x, float y, float z) { return 0.5f - (x * x + y * y + z * z); }
static void count(float x, float y, float z) { (void)x, (void)y, (void)z, ++vertices; }

int main(void) {
    vexl_surface *s = vexl_create(); /* box -1..1, 40 points per axis */
    if (!s) return 1;
    s->eval_func = ball;
    s->vertex_func = count; /* every three calls are one triangle */
    int status = vexl_polygonize(s);
    vexl_free(s);
    printf("vexl %d: %ld triangles\n", vexl_version(), vertices / 3);
    return status;
}
