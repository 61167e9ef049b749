// The mask copy: the mask screen's colour (sampler 0, coordinate set 0) with the mask byte as alpha (sampler 1,
// coordinate set 1); the alpha test then keeps or drops each pixel.
ps_2_0
dcl t0.xy
dcl t1.xy
dcl_2d s0
dcl_2d s1
texld r0, t0, s0
texld r1, t1, s1
mov r0.w, r1.w
mov oC0, r0
