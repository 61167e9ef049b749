// Two colour: colour 1 (c1) where the luminance lies below the threshold c0.w, colour 2 (c2) elsewhere.
ps_2_0
dcl t0.xy
dcl_2d s0
texld r0, t0, s0
dp3 r1.x, r0, c0
add r1.x, r1.x, -c0.w
cmp r0, r1.x, c2, c1
mov oC0, r0
