// scene: the demo's metaball scene on top of the field, the polygonizer and OpenGL.
//
// init_scene() builds the polygonizer object and the blobs in `app` and hooks the timeline's
// "mball_rise" event; draw_scene() moves the blobs, refills the field grid, polygonizes it
// between glBegin(GL_TRIANGLES) and glEnd() and draws the ground plate and the four walls.
// field_lookup() and emit_vertex() are the polygonizer's callbacks; they reach the field
// through `app` because the polygonizer's callbacks carry no user pointer. emit_vertex()
// queues the vertex in app.surface_vertices; send_surface(), still between glBegin() and
// glEnd(), computes the queued vertices' normals (compute_surface_normals(), into
// app.surface_normals) and sends each normal and vertex in the order they were emitted.
//
// init_scene() prints "demoscript has no mball_rise event" and returns false when the script
// lacks that event, and returns false silently when the polygonizer object cannot be made.
// Everything it builds lives in `app` until the process ends.
#ifndef RIV_SCENE_SCENE_H
#define RIV_SCENE_SCENE_H

bool init_scene();
void update_blobs(float script_time);
float field_lookup(float x, float y, float z);
void emit_vertex(float x, float y, float z);
void compute_surface_normals();
void send_surface();
void draw_scene(float script_time);

#endif  // RIV_SCENE_SCENE_H
