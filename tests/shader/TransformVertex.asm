; Position by the matrix in c0-c3, colour and texture coordinate passed through.
vs_2_0
dcl_position v0
dcl_color v1
dcl_texcoord v2
m4x4 oPos, v0, c0
mov oD0, v1
mov oT0.xy, v2
