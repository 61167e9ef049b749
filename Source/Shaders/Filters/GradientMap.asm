// Gradient map: the luminance byte i (at most 254) picks entry i of a 256-entry table spread over the gradient's
// first row: texel floor(entry x width / 256). c0 the luminance weights; c1 = (width / 256, 1 / texture width,
// the row's v, the row's first texel in the texture).
ps_2_x
def c28, 255.0, 0.003921568627451, 256.0, 0.00390625
def c29, 0.0, 0.001, 1.0, 128.0
def c30, 0.0000152587890625, 512.0, 0.5, 1536.0
dcl t0.xy
dcl_2d s0
dcl_2d s1
texld r0, t0, s0
dp3 r1.x, r0, c0
mad r1.x, r1.x, c28.x, c29.y
frc r2.x, r1.x
add r1.x, r1.x, -r2.x
min r1.x, r1.x, c28.x
add r2.y, c28.x, -c29.z
min r1.x, r1.x, r2.y

mul r1.x, r1.x, c1.x
add r1.x, r1.x, c29.y
frc r2.x, r1.x
add r1.x, r1.x, -r2.x
add r1.x, r1.x, c1.w
add r1.x, r1.x, c30.z
mul r1.x, r1.x, c1.y
mov r1.y, c1.z
texld r0, r1, s1
mov oC0, r0
