// Dynamic-rendering scopes of the draw path: one scope stays open across draws into the
// same attachments, and everything that records outside rendering (copies, blits, compute,
// presentation, layout changes) ends it first.
#pragma once

// Ends the open rendering scope, if any.
void vk_render_end(void);
